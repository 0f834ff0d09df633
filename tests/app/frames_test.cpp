// The window shows, and the capture reads, only whole and current frames:
// captures taken while the pointer moves never catch a redraw midway, a
// part of the window that was covered while it changed comes back as a
// fresh redraw would draw it, and a window partly off the screen is
// captured whole.
//
// Each case runs in a child process: the theme, the render mode and the
// widgets are process-wide.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/identity.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "frame/options.h"
#include "render/render_mode.h"
#include "services/capture.h"

namespace {

// One look to test. The name labels the case in failure traces, picks the reference picture for
// the capture of a large window and varies the random sequences; only the theme reaches the
// command line, and a null one leaves --theme out.
struct Look {
    const char* name;
    const char* theme;  // nullptr: the plain grey look
};

const Look plain{"plain", nullptr};
const Look nord{"nord", "nord"};

// Pixels lie row by row, so at(5, 2) in an image 960 wide is px[1925]. at does not check its
// arguments: callers keep x and y inside width and height.
struct Image {
    int width = 0, height = 0;
    std::vector<unsigned long> px;  // 0xRRGGBB
    unsigned long at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

bool read_png(const std::string& path, Image& image) {
    std::vector<uint8_t> rgb;
    if (!testenv::decode_png(path, image.width, image.height, rgb)) return false;
    image.px.clear();
    // Three bytes make one pixel: 0x12, 0x34, 0x56 become 0x123456, the form that read_window's
    // pixels are compared in. The bound i + 2 keeps the loop from reading past the end when the
    // byte count is no multiple of three.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        image.px.push_back(static_cast<unsigned long>(rgb[i]) << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
    return true;
}

// Reads what the server holds for the window at this moment, so a caller that wants a finished
// redraw or a served exposure must have drawn and synced before it.
Image read_window(Display* display, Window window, int width, int height) {
    return Image{width, height, testenv::read_area(display, window, 0, 0, width, height)};
}

// Pixels that differ inside the predicate; sizes must match.
long differing(const Image& a, const Image& b, const std::function<bool(int, int)>& where) {
    // Unequal sizes give -1, not a count. Callers that test for != 0 therefore take a wrong size
    // as a difference, while a test for > 0 ignores it.
    if (a.width != b.width || a.height != b.height) return -1;
    long n = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (where(x, y) && a.at(x, y) != b.at(x, y)) ++n;
    return n;
}

// The graph covers x from 20 to 939 and y from 70 to 289, edges included. The random actions pick
// their graph points from the same ranges, so the two must change together.
bool outside_graph(int x, int y) {
    return x < 20 || x >= 940 || y < 70 || y >= 290;
}

// --- in the child ------------------------------------------------------

// The window as segwatch sets it up, its first exposure served and the
// example data shown; nullptr on failure.
Display* show_segwatch(const Look& look, const char* mode, const char* geometry, Window& window) {
    std::vector<std::string> args = {"segwatch", "--render-mode", mode};
    if (look.theme) args.insert(args.end(), {"--theme", look.theme});
    if (geometry) args.insert(args.end(), {"--geometry", geometry});
    // The words are parsed before the window is built, because theme and render mode are
    // process-wide settings that the first frame is already drawn with.
    if (testenv::parse_segwatch_words(args) != ParseOutcome::proceed) return nullptr;
    // A null name makes Xlib read DISPLAY, which start_child has set to the server chosen for this
    // child.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    window = testenv::show_main_window(display, PointerMotionMask);
    show_example_data();
    XSync(display, False);
    return display;
}

// One event as the event loop serves it; true for a motion.
bool serve(Display* display, Window window) {
    // XNextEvent blocks on an empty queue, so callers ask XPending first. Events other than motion
    // and exposure are taken off the queue and dropped.
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MotionNotify) {
        route_motion(event.xmotion.x, event.xmotion.y);
        return true;
    }
    if (event.type == Expose) serve_exposure(display, window, event.xexpose);
    return false;
}

// The sync comes first so that events caused by earlier requests, such as the exposures after a
// cover is destroyed, have reached the queue before XPending looks. The loop also serves events
// that arrive while it is serving others.
void serve_pending(Display* display, Window window) {
    XSync(display, False);
    while (XPending(display))
        serve(display, window);
}

// Writes a line for the parent to report.
void note(const std::string& dir, const std::string& text) {
    // The file is opened for appending and closed again for each line, so what was noted is still
    // there when the child crashes or is killed for hanging.
    FILE* f = std::fopen((dir + "/note").c_str(), "a");
    if (!f) return;
    std::fprintf(f, "%s\n", text.c_str());
    std::fclose(f);
}

constexpr int captures = 200;

// Captures back to back while another client moves the pointer over the
// graph; each capture waits for at least one redraw since the last.
int captures_during_motion(const Look& look, const char* mode, const std::string& dir) {
    // Two threads use the same display here, and XLockDisplay only takes effect when XInitThreads
    // ran before the display was opened.
    XInitThreads();
    Window window = 0;
    Display* display = show_segwatch(look, mode, nullptr, window);
    if (!display) return 10;
    // Taken before the pointer thread starts, so it holds no trace of the pointer. Outside the
    // graph each capture must equal it; inside, a difference shows that a hover was caught.
    const Image steady = read_window(display, window, 960, 680);

    // Three threads meet in these: the capture thread sets done, which ends the other two loops,
    // and the event loop below counts the redraws that the capture thread waits for.
    std::atomic<bool> done{false};
    std::atomic<long> redraws{0};
    std::atomic<int> incomplete{0}, hovered{0}, failed{0};
    std::thread pointer([&] {
        Display* d = XOpenDisplay(nullptr);
        // Without this connection no motion arrives, the capture thread's first wait runs out, and
        // the case ends with status 13, not with a pass.
        if (!d) return;
        // The two strides scatter the points: root x runs from 60 to 919 and y from 110 to 299,
        // which is 39 to 898 and 89 to 278 in the window, inside the graph. For i = 1 the root
        // point is 97, 163, so the window sees 76, 142.
        for (int i = 0; !done; ++i) {
            // Root coordinates over the graph: the window lies at 21, 21.
            XTestFakeMotionEvent(d, DefaultScreen(d), 60 + (i * 37) % 860, 110 + (i * 53) % 190,
                                 CurrentTime);
            // Waiting for the server after each motion keeps this thread from piling up requests
            // faster than they are handled.
            XSync(d, False);
        }
        XCloseDisplay(d);
    });
    std::thread capture([&] {
        long seen = 0;
        for (int i = 0; i < captures; ++i) {
            // The wait runs out after 120 seconds if redraws stop. Leaving the loop still reaches
            // done = true, so the event loop and the pointer thread end too.
            if (!testenv::wait_until([&] { return redraws > seen; }, 120.0, 0.001)) break;
            // Takes the current count, not the old one plus one: if redraws went from 4 to 9
            // during the last capture, the next wait is for a tenth.
            seen = redraws;
            const std::string path = dir + "/capture.png";
            std::string error;
            // The lock keeps the event loop's Xlib calls from falling between those of the
            // capture. It can still be gained between two calls of a redraw under way in the other
            // thread, and that is the moment this case is about: the capture must show a whole
            // frame even then.
            XLockDisplay(display);
            const bool ok = capture_window(display, window, 0, 0, path, error);
            XUnlockDisplay(display);
            Image got;
            if (!ok || !read_png(path, got)) {
                ++failed;
                note(dir, "capture " + std::to_string(i) + " failed: " + error);
                continue;
            }
            const long wrong = differing(steady, got, outside_graph);
            if (wrong != 0) {
                // Each incomplete capture is counted, but only the first three are described, so
                // that a broken mode does not flood the report.
                if (incomplete++ < 3)
                    note(dir, "capture " + std::to_string(i) + ": " + std::to_string(wrong) +
                                  " pixels outside the graph differ");
            }
            if (differing(steady, got, [](int x, int y) { return !outside_graph(x, y); }) > 0)
                ++hovered;
        }
        done = true;
    });
    const int fd = ConnectionNumber(display);
    while (!done) {
        // XPending comes before select because Xlib may already have read events into its own
        // queue, where select on the socket cannot see them.
        if (XPending(display)) {
            if (serve(display, window)) ++redraws;
            continue;
        }
        // Both the set and the timeout are filled in anew on each turn, since select may change
        // them. The 20 ms limit lets the loop notice done when no more events come.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval timeout{0, 20000};
        select(fd + 1, &readable, nullptr, nullptr, &timeout);
    }
    capture.join();
    pointer.join();
    note(dir, std::to_string(incomplete) + " incomplete, " + std::to_string(hovered) +
                  " with the pointer's trace, " + std::to_string(failed) + " failed");
    if (failed) return 11;
    if (incomplete) return 12;
    // The motion must have shown: else nothing was tested.
    if (hovered == 0) return 13;
    return 0;
}

// A window partly covered while it changes, then uncovered, against a
// fresh redraw.
int covered_then_uncovered(const Look& look, const char* mode, const std::string& dir) {
    Window window = 0;
    Display* display = show_segwatch(look, mode, nullptr, window);
    if (!display) return 10;
    // Puts a crosshair where the cover will lie, so the later move must both erase it and draw the
    // new one while neither place can be seen.
    route_motion(300, 150);
    serve_pending(display, window);

    const int screen = DefaultScreen(display);
    // With the window at 21, 21, this cover hides x from 200 to 499 and y from 100 to 249 of it,
    // which takes in both pointer positions, 300, 150 and 400, 180. Any of its green left behind
    // counts as a difference.
    Window cover = XCreateSimpleWindow(display, RootWindow(display, screen), 221, 121, 300, 150, 0,
                                       0, 0x00FF00);
    // Selected before the window is mapped: otherwise its Expose could be missed and the wait
    // below would never end.
    XSelectInput(display, cover, ExposureMask);
    XMapWindow(display, cover);
    XEvent event;
    // Returns once the cover is on the screen, so the change that follows happens while it hides
    // the window. Only the cover's own events are taken; those of the main window stay queued for
    // serve_pending.
    XWindowEvent(display, cover, ExposureMask, &event);
    // The crosshair moves under the cover, and the rest of the window
    // changes too.
    route_motion(400, 180);
    serve_pending(display, window);
    XDestroyWindow(display, cover);
    serve_pending(display, window);
    const Image uncovered = read_window(display, window, 960, 680);

    // Nothing has changed since the uncovering, so this redraw shows the same state, and a
    // difference can only come from how the uncovered part was restored.
    redraw_all();
    XSync(display, False);
    const Image fresh = read_window(display, window, 960, 680);
    const long wrong = differing(fresh, uncovered, [](int, int) { return true; });
    note(dir, std::to_string(wrong) + " pixels differ from a fresh redraw");
    return wrong == 0 ? 0 : 12;
}

// Hovering redraws only the graph's part of the frame: the rest stays as
// it was, in the window and in the frame, leaving takes the crosshair away, and the next whole
// redraw draws everything again. Immediate draws straight onto the window, so it gives the
// reference.
int hover_then_change(const Look& look, const char* mode, const std::string& dir) {
    Window window = 0;
    Display* display = show_segwatch(look, mode, nullptr, window);
    if (!display) return 10;
    const Image steady = read_window(display, window, 960, 680);
    // Draws the present state in Immediate, reads it, then goes back to the mode under test and
    // redraws, so the steps after it start from a frame of that mode. It repaints the whole
    // window, so whatever is to be judged must be read before it is called.
    auto reference = [&] {
        set_render_mode(RenderMode::Immediate);
        redraw_all();
        XSync(display, False);
        const Image image = read_window(display, window, 960, 680);
        set_render_mode(std::string(mode) == "dirty" ? RenderMode::Dirty : RenderMode::Retained);
        redraw_all();
        XSync(display, False);
        return image;
    };
    // Five positions from 100, 120 to 700, 240, all in the graph, with no whole redraw between
    // them. The first four crosshairs must be gone again, or the comparison with the reference
    // finds them.
    for (int i = 0; i < 5; ++i)
        route_motion(100 + 150 * i, 120 + 30 * i);
    XSync(display, False);
    const Image hovered = read_window(display, window, 960, 680);
    const long kept = differing(steady, hovered, outside_graph);
    const long drawn =
        differing(steady, hovered, [](int x, int y) { return !outside_graph(x, y); });
    // What the frame holds: a capture reads it, and exposures repaint from it.
    const std::string path = dir + "/capture.png";
    std::string error;
    Image frame;
    // The capture comes before the first call of reference, whose whole redraws would replace the
    // frame that hovering left and hide an error in it.
    if (!capture_window(display, window, 0, 0, path, error) || !read_png(path, frame)) {
        note(dir, "capture failed: " + error);
        return 13;
    }
    const Image hover_reference = reference();
    const long hover_wrong = differing(hover_reference, hovered, [](int, int) { return true; });
    const long frame_wrong = differing(hover_reference, frame, [](int, int) { return true; });
    // Compared with the picture from before any hover and without a whole redraw, so leaving must
    // by itself restore what the crosshair covered.
    route_leave();
    XSync(display, False);
    const long left_wrong =
        differing(steady, read_window(display, window, 960, 680), [](int, int) { return true; });
    // A hover just before the new text leaves a frame in which only the graph's part was renewed;
    // the whole redraw must not take the rest of it for current, or the old status text stays.
    route_motion(500, 200);
    set_text(*status_label, "a status no frame has shown");
    redraw_all();
    XSync(display, False);
    const Image changed = read_window(display, window, 960, 680);
    const long changed_wrong = differing(reference(), changed, [](int, int) { return true; });
    note(dir, std::to_string(kept) + " pixels outside the graph changed by hovering, " +
                  std::to_string(drawn) + " inside, " + std::to_string(hover_wrong) + " wrong, " +
                  std::to_string(frame_wrong) + " wrong in the frame; " +
                  std::to_string(left_wrong) + " wrong after leaving, " +
                  std::to_string(changed_wrong) + " after a whole redraw");
    // If hovering drew nothing, the other counts could be zero without proving anything, so this
    // gets a status of its own.
    if (drawn == 0) return 11;
    return kept == 0 && hover_wrong == 0 && frame_wrong == 0 && left_wrong == 0 &&
                   changed_wrong == 0
               ? 0
               : 12;
}

// Changes under the translucent edges and shadows of the rounded look, each
// redraw against one drawn straight onto the window: a composite kept from
// an earlier frame must never stand where the ground under it changed.
int changes_under_shadows(const Look& look, const char* mode, const std::string& dir) {
    Window window = 0;
    Display* display = show_segwatch(look, mode, nullptr, window);
    if (!display) return 10;
    // The status line's text at the foot of its strip, where the graph's
    // shadow falls.
    status_label->v_align = 1;
    // v_align was written straight to the field, so the change has to be reported by hand.
    mark_changed(*status_label);
    const RenderMode own = std::string(mode) == "dirty" ? RenderMode::Dirty : RenderMode::Retained;
    // Puts the mode back but does not redraw, so the window still shows the Immediate picture when
    // the next redraw in the tested mode begins.
    auto reference = [&] {
        set_render_mode(RenderMode::Immediate);
        redraw_all();
        XSync(display, False);
        const Image image = read_window(display, window, 960, 680);
        set_render_mode(own);
        return image;
    };
    uint64_t out = 500000, retrans = 7000;
    // Stands in for a running watch with an earlier reading at time 100, so the first live sample,
    // 1300 segments and 9 retransmissions on, has something to be measured against.
    monitor.live_source = true;
    monitor.watching = true;
    monitor.prev_out_segs = out;
    monitor.prev_retrans_segs = retrans;
    monitor.prev_time = 100;
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    // The letter g reaches below the baseline, and so do most characters of the first ending. The
    // second text keeps the 140 letters and differs only in its tail.
    const std::string long_status(140, 'g');
    // The order counts: each change acts on the state the one before it left, as when the pressed
    // button is let go, and the first entry checks that redrawing with no change alters nothing.
    const Change changes[] = {
        {"the same frame again", [] {}},
        {"a status line reaching under the graph's shadow",
         [&] { set_text(*status_label, long_status + "|_qypj"); }},
        {"another status line", [&] { set_text(*status_label, long_status + "WWW"); }},
        {"a pressed button", [] { set_pressed(*refresh_button, true); }},
        {"the button let go, focused",
         [] {
             set_pressed(*refresh_button, false);
             set_focused(*refresh_button, true);
         }},
        {"a disabled neighbour", [] { set_enabled(*stop_button, false); }},
        {"a selected row", [] { set_selected(*sample_list, 2); }},
        {"a live sample",
         [&] {
             out += 1300, retrans += 9;
             take_sample_from(out, retrans, monitor.prev_time + 1);
         }},
        {"another live sample",
         [&] {
             out += 700, retrans += 1;
             take_sample_from(out, retrans, monitor.prev_time + 1);
         }},
        {"the status line back to a short one", [] { set_text(*status_label, "short"); }},
    };
    // Counts wrong redraws, not changes: one change that stays wrong through its three passes adds
    // 3.
    int wrong_changes = 0;
    for (const Change& c : changes) {
        // Three times: the third redraw is the first that may use a kept composite.
        for (int pass = 0; pass < 3; ++pass) {
            // Applied on the first pass only; the other two redraw the same state. Applying it
            // each time would add a new sample on every pass, and no frame would repeat.
            if (pass == 0) c.apply();
            redraw_all();
            XSync(display, False);
            const Image got = read_window(display, window, 960, 680);
            const Image want = reference();
            const long wrong = differing(want, got, [](int, int) { return true; });
            if (wrong != 0) {
                // Names the first three wrong pixels, top row first. The colours are written in
                // decimal, so white appears as 16777215.
                for (int y = 0, shown = 0; y < 680 && shown < 3; ++y)
                    for (int x = 0; x < 960 && shown < 3; ++x)
                        if (want.at(x, y) != got.at(x, y)) {
                            ++shown;
                            note(dir, "at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                                          std::to_string(got.at(x, y)) + " for " +
                                          std::to_string(want.at(x, y)));
                        }
                ++wrong_changes;
                note(dir, std::string(c.name) + ", redraw " + std::to_string(pass + 1) + ": " +
                              std::to_string(wrong) + " pixels differ");
            }
        }
    }
    return wrong_changes == 0 ? 0 : 12;
}

// The seed of the random sequences: SEGWATCH_DIFFERENTIAL_SEED, else a
// fixed one, so that a failure can be run again.
unsigned differential_seed() {
    // An unset or empty variable gives 2026. Text that does not begin with a number gives 0, as
    // strtoul does.
    const char* v = std::getenv("SEGWATCH_DIFFERENTIAL_SEED");
    return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : 2026u;
}

// Random sequences of what a user does, and after each action the window
// and the frame against a redraw drawn straight onto the window.
int random_actions(const Look& look, const char* mode, const std::string& dir) {
    Window window = 0;
    Display* display = show_segwatch(look, mode, nullptr, window);
    if (!display) return 10;
    const RenderMode own = std::string(mode) == "dirty" ? RenderMode::Dirty : RenderMode::Retained;
    const unsigned seed = differential_seed();
    // Mixing in the look's name gives each look its own sequence, while the retained and dirty
    // runs of one look go through the same actions.
    std::mt19937 rng(seed ^ static_cast<unsigned>(std::hash<std::string>{}(look.name)));
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    uint64_t out = 500000, retrans = 7000;
    monitor.live_source = true;
    monitor.prev_out_segs = out;
    monitor.prev_retrans_segs = retrans;
    monitor.prev_time = 100;
    // The buttons' actions print; their output is no concern here.
    std::fflush(stdout);
    if (!std::freopen("/dev/null", "w", stdout)) return 10;
    const unsigned long keys[] = {XK_r,  XK_plus, XK_minus,  XK_Left,  XK_Right,
                                  XK_Up, XK_Down, XK_Return, XK_space, XK_Home};
    const Button* buttons[] = {refresh_button, stop_button, example_button};
    auto in_graph = [&](int& x, int& y) { x = pick(20, 939), y = pick(70, 289); };
    // One action; false for none that redraws.
    auto act = [&](int what, std::string& name) {
        int x = 0, y = 0;
        // Motion has two of the numbers and so comes up twice as often as the others; 8 falls to
        // the default, a new sample. 9 is handled in the step loop and never passed in.
        switch (what) {
            case 0:
            case 1:
                in_graph(x, y);
                name = "motion to " + std::to_string(x) + "," + std::to_string(y);
                route_motion(x, y);
                break;
            case 2:
                name = "leaving";
                route_leave();
                break;
            case 3: {
                in_graph(x, y);
                const unsigned wheel = pick(0, 1) ? Button4 : Button5;
                name = "wheel " + std::to_string(wheel) + " at " + std::to_string(x);
                route_button_press(x, y, wheel);
                route_button_release(x, y, wheel);
                break;
            }
            // The drag passes through its midpoint: from 100 to 500 the pointer moves to 300, then
            // 500, and the button is released there. It may run to the left as well.
            case 4: {
                in_graph(x, y);
                const int to = pick(20, 939);
                name = "drag from " + std::to_string(x) + " to " + std::to_string(to);
                route_button_press(x, y, Button1);
                route_motion((x + to) / 2, y);
                route_motion(to, y);
                route_button_release(to, y, Button1);
                break;
            }
            case 5: {
                const unsigned long key = keys[pick(0, 9)];
                name = "key " + std::to_string(key);
                route_key(key);
                break;
            }
            case 6: {
                const Button& b = *buttons[pick(0, 2)];
                x = (b.left + b.right) / 2, y = (b.top + b.bottom) / 2;
                // One click in four is released 60 pixels above the button's centre, so the press
                // and the release do not fall on the same spot.
                const bool off = pick(0, 3) == 0;
                name = std::string("click on ") + b.text + (off ? ", released off it" : "");
                route_button_press(x, y, Button1);
                route_button_release(off ? x : x, off ? y - 60 : y, Button1);
                break;
            }
            case 7:
                x = pick(20, 939), y = pick(300, 529);
                name = "row click at " + std::to_string(y);
                route_button_press(x, y, Button1);
                route_button_release(x, y, Button1);
                break;
            default:
                // The counters only grow, as running totals do, but either may stand still, so
                // samples with no traffic or no retransmissions occur too.
                out += static_cast<uint64_t>(pick(0, 5000));
                retrans += static_cast<uint64_t>(pick(0, 40));
                name = "a sample";
                // Set before every sample, since an earlier key or click may have changed it.
                monitor.watching = true;
                take_sample_from(out, retrans, monitor.prev_time + 1);
                // The other actions leave the drawing to the handlers they are routed to; a sample
                // fed in directly is followed by its own redraw.
                redraw_all();
                break;
        }
    };
    const int screen = DefaultScreen(display);
    int wrong_steps = 0;
    // Stops after three wrong steps, which is enough to report with the seed and step number
    // needed to run them again.
    for (int step = 0; step < 160 && wrong_steps < 3; ++step) {
        std::string name;
        const int what = pick(0, 9);
        if (what == 9) {
            // Covered while something changes, then uncovered.
            const int x = pick(0, 800), y = pick(0, 560);
            // The position is in root coordinates and the size is random, so a cover may hide much
            // of the window, a corner, or none of it: 20 x 20 at 0, 0 ends before the window
            // begins at 21, 21.
            Window cover = XCreateSimpleWindow(
                display, RootWindow(display, screen), x, y, static_cast<unsigned>(pick(20, 400)),
                static_cast<unsigned>(pick(20, 300)), 0, 0, 0x00FF00);
            XSelectInput(display, cover, ExposureMask);
            XMapWindow(display, cover);
            XEvent event;
            XWindowEvent(display, cover, ExposureMask, &event);
            // Picks from 0 to 8, so a cover is never put up inside another.
            act(pick(0, 8), name);
            serve_pending(display, window);
            XDestroyWindow(display, cover);
            name = "covered at " + std::to_string(x) + "," + std::to_string(y) + " during " + name;
        } else {
            act(what, name);
        }
        serve_pending(display, window);
        const Image shown = read_window(display, window, 960, 680);
        // Read from the pixmap itself, because the window can look right while the frame behind it
        // is stale, and that would only show at a later exposure or capture. Both reads come
        // before the reference is drawn over them.
        const Image frame = Image{frame_snapshot.width, frame_snapshot.height,
                                  testenv::read_area(display, frame_snapshot.pixmap, 0, 0,
                                                     frame_snapshot.width, frame_snapshot.height)};
        set_render_mode(RenderMode::Immediate);
        redraw_all();
        XSync(display, False);
        const Image want = read_window(display, window, 960, 680);
        set_render_mode(own);
        const long wrong = differing(want, shown, [](int, int) { return true; });
        long wrong_frame = 0;
        // Compared by hand over the frame's own size, since differing would only return -1 if
        // frame and window were not equally large.
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x)
                if (frame.at(x, y) != want.at(x, y)) ++wrong_frame;
        if (wrong != 0 || wrong_frame != 0) {
            ++wrong_steps;
            note(dir, "seed " + std::to_string(seed) + ", step " + std::to_string(step) + ", " +
                          name + ": " + std::to_string(wrong) + " pixels differ in the window, " +
                          std::to_string(wrong_frame) + " in the frame");
        }
    }
    return wrong_steps == 0 ? 0 : 12;
}

// Goes up from this source file, tests/app, to tests and down to perf/golden. If the compiler was
// given a relative path, the result is relative to the directory the test runs in.
std::filesystem::path golden_dir() {
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "perf" / "golden";
}

// A 1600 x 1200 window on the 1280 x 1024 screen: the capture holds the
// example frame, as the reference shows it, and the background beyond.
int partly_off_screen(const Look& look, const char* mode, const std::string& dir) {
    Window window = 0;
    Display* display = show_segwatch(look, mode, "1600x1200", window);
    if (!display) return 10;
    const std::string path = dir + "/capture.png";
    std::string error;
    XLockDisplay(display);
    const bool ok = capture_window(display, window, 0, 0, path, error);
    XUnlockDisplay(display);
    if (!ok) {
        note(dir, "capture failed: " + error);
        return 11;
    }
    Image got, want;
    if (!read_png(path, got)) return 12;
    const std::string reference = std::string(look.name) + "_example.png";
    if (!read_png((golden_dir() / reference).string(), want)) return 13;
    if (got.width != 1600 || got.height != 1200) {
        note(dir, "capture of " + std::to_string(got.width) + "x" + std::to_string(got.height));
        return 14;
    }
    long wrong = 0;
    // The bottom right corner of the 960 x 680 reference shows bare background, so the expected
    // colour follows the theme. The pixel at 1200, 100 is compared with it, the one at 500, 300
    // with the reference itself.
    const unsigned long background = want.at(959, 679);
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            const bool inside = x < want.width && y < want.height;
            if (got.at(x, y) != (inside ? want.at(x, y) : background)) ++wrong;
        }
    note(dir, std::to_string(wrong) + " pixels differ from the reference and background");
    return wrong == 0 ? 0 : 15;
}

// --- in the test -------------------------------------------------------

struct Child {
    pid_t pid = -1;
    std::string dir;
};

// Runs body in a child process with DISPLAY at display.
Child start_child(const std::string& display, const std::function<int(const std::string&)>& body) {
    Child c;
    c.dir = testenv::make_temp_dir();
    // Output still buffered at the fork would be copied into the child and written twice.
    std::fflush(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        // The console lines of the monitor are not wanted here.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        const int status = body(c.dir);
        // _exit ends the child without running the test program's own exit work, and it does not
        // flush the streams either, so that is done here.
        std::fflush(nullptr);
        _exit(status);
    }
    return c;
}

// The child's exit status, or -1 when it died or hung.
int finish_child(Child& c, double timeout_s) {
    // A failed fork leaves -1 here. It must not reach kill or waitpid, where -1 stands for more
    // than one process.
    if (c.pid < 0) return -1;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, so this polls every 0.05 seconds. A
    // child that outlasts the limit is killed and then waited for, so no zombie is left.
    if (!testenv::wait_until([&] { return waitpid(c.pid, &status, WNOHANG) == c.pid; }, timeout_s,
                             0.05)) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string notes(const Child& c) {
    return testenv::read_file(c.dir + "/note");
}

struct Case {
    Look look;
    const char* mode;
};

std::string name_of(const Case& c) {
    return std::string(c.look.name) + " " + c.mode;
}

// Runs body for each case in turn, each in a child on the shared server.
void each_in_a_child(const std::vector<Case>& cases,
                     int (*body)(const Look&, const char*, const std::string&)) {
    // The children share one screen and one pointer, so each is finished before the next starts.
    const std::string& display = testenv::test_display_name();
    for (const Case& c : cases) {
        SCOPED_TRACE(name_of(c));
        Child child =
            start_child(display, [&](const std::string& dir) { return body(c.look, c.mode, dir); });
        EXPECT_EQ(finish_child(child, 120.0), 0) << notes(child);
    }
}

// Every case on its own server, all at once: each moves its own pointer.
void each_on_its_own_server(const std::vector<Case>& cases,
                            int (*body)(const Look&, const char*, const std::string&)) {
    std::vector<testenv::XServer> servers;
    std::vector<Child> children;
    for (const Case& c : cases) {
        servers.push_back(testenv::start_xvfb());
        ASSERT_GT(servers.back().pid, 0);
        children.push_back(start_child(servers.back().name, [c, body](const std::string& dir) {
            return body(c.look, c.mode, dir);
        }));
    }
    // The children run side by side, so waiting in order costs about as long as the slowest, not
    // the sum. Each limit of 500 seconds starts when its child's turn to be waited for comes.
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(name_of(cases[i]));
        EXPECT_EQ(finish_child(children[i], 500.0), 0) << notes(children[i]);
    }
    // Only after every child has ended, since a child whose server goes away would fail for that
    // reason alone.
    for (testenv::XServer& s : servers)
        testenv::stop_xvfb(s);
}

// Immediate is left out: it draws straight onto the window, so it has no finished frame to capture
// in the middle of a redraw.
TEST(WholeFrames, CapturesDuringPointerMotionAreAlwaysComplete) {
    each_on_its_own_server(
        {{plain, "retained"}, {nord, "retained"}, {plain, "dirty"}, {nord, "dirty"}},
        captures_during_motion);
}

TEST(WholeFrames, ACoveredPartComesBackAsAFreshRedrawInEveryMode) {
    each_in_a_child({{plain, "immediate"},
                     {plain, "dirty"},
                     {plain, "retained"},
                     {nord, "immediate"},
                     {nord, "dirty"},
                     {nord, "retained"}},
                    covered_then_uncovered);
}

TEST(WholeFrames, HoveringRedrawsTheGraphAloneAndTheNextRedrawIsWhole) {
    each_in_a_child({{plain, "retained"}, {plain, "dirty"}, {nord, "retained"}, {nord, "dirty"}},
                    hover_then_change);
}

TEST(WholeFrames, ChangesUnderTranslucentEdgesShowAtOnce) {
    const Look github_light{"github-light", "github-light"};
    each_in_a_child(
        {{nord, "retained"}, {nord, "dirty"}, {github_light, "retained"}, {plain, "retained"}},
        changes_under_shadows);
}

// Four looks in two modes make eight children, each with a server of its own.
TEST(WholeFrames, RandomActionsDrawWhatAFreshRedrawDrawsInEveryLook) {
    const Look github_light{"github-light", "github-light"};
    const Look solarized_dark{"solarized-dark", "solarized-dark"};
    std::vector<Case> cases;
    for (const Look& look : {plain, nord, github_light, solarized_dark})
        for (const char* mode : {"retained", "dirty"})
            cases.push_back({look, mode});
    each_on_its_own_server(cases, random_actions);
}

TEST(WholeFrames, AWindowPartlyOffTheScreenIsCapturedWhole) {
    each_in_a_child({{plain, "retained"}, {plain, "dirty"}, {nord, "retained"}, {nord, "dirty"}},
                    partly_off_screen);
}

// The program itself, as the command line asks for it.
TEST(WholeFrames, TheProgramCapturesAWindowLargerThanTheScreen) {
    const std::string path = testenv::make_temp_dir() + "/shot.png";
    const testenv::RunResult r =
        testenv::run_segwatch({"--geometry", "1600x1200", "--screenshot", path});
    ASSERT_EQ(r.status, 0) << r.err;
    Image got;
    ASSERT_TRUE(read_png(path, got));
    EXPECT_EQ(got.width, 1600);
    EXPECT_EQ(got.height, 1200);
    long wrong = 0;
    // Checks only from 1000 across or 700 down, which leaves a margin past the 960 x 680 layout.
    // No theme is asked for, so the background must be plain white.
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x)
            if ((x >= 1000 || y >= 700) && got.at(x, y) != 0xFFFFFF) ++wrong;
    EXPECT_EQ(wrong, 0) << "pixels beyond the layout that are not the white background";
}

}  // namespace
