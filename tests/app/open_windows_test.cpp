// The dispatch of events to the windows they belong to, without a server:
// events are plain structures naming a window id.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/open_windows.h"

namespace {

XEvent event_of(Window window, int type = KeyPress) {
    XEvent e{};
    e.xany.type = type;
    e.xany.window = window;
    return e;
}

struct OpenWindows : testing::Test {
    void TearDown() override {
        for (Window w : {main_window, details, other})
            remove_open_window(w);
    }
    static constexpr Window main_window = 0x200001, details = 0x200101, other = 0x300001;
    std::string served;
};

TEST_F(OpenWindows, EachEventGoesToItsOwnWindowAndNoOtherEndsTheProgram) {
    add_open_window(main_window, [&](XEvent& e) {
        served += "main ";
        return e.type == ClientMessage;  // its own close request
    });
    add_open_window(details, [&](XEvent&) {
        served += "details ";
        return false;
    });
    struct Case {
        Window window;
        int type;
        bool ends;
        const char* served;
    };
    const Case cases[] = {
        {main_window, KeyPress, false, "main "},
        {details, KeyPress, false, "details "},
        {details, ClientMessage, false, "details "},
        {other, ClientMessage, false, ""},  // not ours: dropped
        {0, KeyPress, false, ""},
        {main_window, ClientMessage, true, "main "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << " " << c.type);
        served.clear();
        XEvent e = event_of(c.window, c.type);
        EXPECT_EQ(dispatch_event(e), c.ends);
        EXPECT_EQ(served, c.served);
    }
}

TEST_F(OpenWindows, AWindowThatClosesWhileServingTakesNothingMore) {
    add_open_window(main_window, [&](XEvent&) {
        served += "main ";
        return true;
    });
    // Closing frees what the handler holds: the table must not need it after.
    auto held = std::make_shared<std::string>("details ");
    add_open_window(details, [&, held](XEvent&) {
        remove_open_window(details);
        served += *held;
        return false;
    });
    held.reset();
    XEvent first = event_of(details), second = event_of(details);
    EXPECT_FALSE(dispatch_event(first));
    EXPECT_FALSE(dispatch_event(second));
    EXPECT_EQ(served, "details ");
    // A window opened again under the same id is served anew.
    add_open_window(details, [&](XEvent&) {
        served += "again";
        return false;
    });
    EXPECT_FALSE(dispatch_event(second));
    EXPECT_EQ(served, "details again");
}

}  // namespace
