/*
 * Checks the conversion between X pixel values and 8-bit RGB along its two paths: arithmetic on
 * the channel masks for TrueColor visuals, and colormap lookup for the other classes. The mask
 * tests need no server; they build Visual structs by hand and share one table of layouts. The last
 * test starts a server for each visual class and compares whole decoded images with the server's
 * own answers. Expected values are worked out by hand or in floating point, apart from the integer
 * code under test.
 */
#include <gtest/gtest.h>

#include "render/pixel_format.h"
#include "support/harness.h"

#include <X11/Xutil.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Everything but the class and the masks stays zero, so pixel_format_of has to work from these
// alone.
Visual true_colour(unsigned long red, unsigned long green, unsigned long blue) {
    Visual v{};
    v.c_class = TrueColor;
    v.red_mask = red;
    v.green_mask = green;
    v.blue_mask = blue;
    return v;
}

// A field is its lowest bit and its width: the mask 0x7E0 covers bits 5 to 10, which gives {5, 6}.
struct Layout {
    const char* name;
    Visual visual;
    ChannelField red, green, blue;
};

// The names are also keys: the tests below find a layout, or pick out the plain 8-8-8 one, by
// comparing them.
const Layout layouts[] = {
    {"8-8-8", true_colour(0xFF0000, 0xFF00, 0xFF), {16, 8}, {8, 8}, {0, 8}},
    {"10-10-10", true_colour(0x3FF00000, 0xFFC00, 0x3FF), {20, 10}, {10, 10}, {0, 10}},
    {"5-6-5", true_colour(0xF800, 0x7E0, 0x1F), {11, 5}, {5, 6}, {0, 5}},
    {"8-8-8 blue highest", true_colour(0xFF, 0xFF00, 0xFF0000), {0, 8}, {8, 8}, {16, 8}},
};

TEST(PixelFormat, FieldsComeFromTheMasks) {
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const PixelFormat f = pixel_format_of(&l.visual);
        EXPECT_TRUE(f.by_masks);
        EXPECT_EQ(f.red.shift, l.red.shift);
        EXPECT_EQ(f.red.bits, l.red.bits);
        EXPECT_EQ(f.green.shift, l.green.shift);
        EXPECT_EQ(f.green.bits, l.green.bits);
        EXPECT_EQ(f.blue.shift, l.blue.shift);
        EXPECT_EQ(f.blue.bits, l.blue.bits);
        EXPECT_EQ(channel_mask(f), l.visual.red_mask | l.visual.green_mask | l.visual.blue_mask);
        // Three fields of 8 bits are not enough: with blue highest the widths are the same but the
        // shifts differ, and the answer must be false.
        EXPECT_EQ(is_rgb888(f), std::string(l.name) == "8-8-8");
    }
    // Colormapped visuals have no channel fields to go by, masks or not.
    for (int c : {PseudoColor, StaticColor, GrayScale, StaticGray, DirectColor}) {
        // These masks form proper 3, 3 and 2 bit fields that would do for TrueColor, so only the
        // class can rule them out.
        Visual v = true_colour(0x7, 0x38, 0xC0);
        v.c_class = c;
        EXPECT_FALSE(pixel_format_of(&v).by_masks) << "class " << c;
        EXPECT_FALSE(is_rgb888(pixel_format_of(&v))) << "class " << c;
    }
}

TEST(PixelFormat, KnownPixelsBothWays) {
    struct Case {
        const char* layout;
        Rgb colour;
        unsigned long pixel;
        Rgb decoded;  // of the pixel; the colour itself where the layout holds it
    };
    // Pixels are the scaled channels moved to their shifts: with blue highest, 18, 52, 86 is 0x12,
    // 0x34, 0x56 from the bottom up, so 0x563412. In 5-6-5, 16, 32, 16 gives 0x8000 + 0x400 + 0x10
    // = 0x8410.
    const Case cases[] = {
        {"8-8-8", {18, 52, 86}, 0x123456, {18, 52, 86}},
        {"8-8-8", {255, 255, 255}, 0xFFFFFF, {255, 255, 255}},
        {"8-8-8 blue highest", {18, 52, 86}, 0x563412, {18, 52, 86}},
        {"10-10-10", {255, 255, 255}, 0x3FFFFFFF, {255, 255, 255}},
        // 128 * 1023 / 255 = 513.5 up to 514; 1 * 1023 / 255 = 4.01; 200: 802.35
        {"10-10-10", {128, 1, 200}, 514ul << 20 | 4ul << 10 | 802, {128, 1, 200}},
        {"10-10-10", {0, 0, 0}, 0, {0, 0, 0}},
        // 128 * 31 / 255 = 15.56 and 128 * 63 / 255 = 31.62: 16, 32, 16, which
        // come back as 16 * 255 / 31 = 131.6 and 32 * 255 / 63 = 129.5.
        {"5-6-5", {128, 128, 128}, 0x8410, {132, 130, 132}},
        // 3 * 31 / 255 = 0.36 and 3 * 63 / 255 = 0.74
        {"5-6-5", {3, 3, 3}, 0x0020, {0, 4, 0}},
        {"5-6-5", {255, 255, 255}, 0xFFFF, {255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + std::to_string(c.pixel));
        const Layout* layout = nullptr;
        for (const Layout& l : layouts)
            if (std::string(l.name) == c.layout) layout = &l;
        // A case naming a layout that is not in the table stops here instead of using a null
        // pointer.
        ASSERT_NE(layout, nullptr);
        const PixelFormat f = pixel_format_of(&layout->visual);
        EXPECT_EQ(encode_pixel(f, c.colour), c.pixel);
        // Packed colours hold red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, whatever
        // the screen's layout; both forms must give the same pixel.
        const uint32_t packed =
            static_cast<uint32_t>(c.colour.r << 16 | c.colour.g << 8 | c.colour.b);
        EXPECT_EQ(encode_packed(f, packed), c.pixel);
        EXPECT_EQ(decode_pixel(f, c.pixel), c.decoded);
        EXPECT_EQ(decode_packed(f, c.pixel),
                  static_cast<uint32_t>(c.decoded.r << 16 | c.decoded.g << 8 | c.decoded.b));
    }
}

// Every value of every field width from 1 to 16 bits, against the nearest
// value worked out in floating point (an odd divisor never gives a tie).
TEST(PixelFormat, ScalingRoundsToTheNearestValueAtEveryWidth) {
    for (int bits = 1; bits <= 16; ++bits) {
        SCOPED_TRACE(bits);
        // The shift of 3 keeps the field away from bit 0, so a result that was scaled but not
        // moved would show.
        const ChannelField field{3, bits};
        const double max = std::ldexp(1.0, bits) - 1;
        int wrong = 0;
        for (uint32_t v = 0; v < 256; ++v) {
            // For 5 bits max is 31, so channel 128 gives 15.56, rounds to 16 and becomes 128 after
            // the shift.
            const auto want = static_cast<unsigned long>(std::lround(v * max / 255)) << 3;
            // Every mismatch is counted, but only the first three of a width are printed; both
            // loops share the counter, and the check after them fails on the rest.
            if (scale_to_field(v, field) != want && ++wrong < 4)
                ADD_FAILURE() << "channel " << v << " gives " << scale_to_field(v, field);
        }
        // Runs through every value the field can hold, up to 65535 at 16 bits.
        for (unsigned long p = 0; p <= static_cast<unsigned long>(max); ++p) {
            const auto want = static_cast<uint32_t>(std::lround(p * 255 / max));
            if (scale_from_field(p << 3, field) != want && ++wrong < 4)
                ADD_FAILURE() << "field value " << p << " gives "
                              << scale_from_field(p << 3, field);
        }
        EXPECT_EQ(wrong, 0);
        // Bits outside the field are not its business.
        EXPECT_EQ(scale_from_field(~0ul, field), 255u);
        // Sets every bit except the field's own; for 5 bits the cleared part is 31 << 3 = 0xF8,
        // and the result must be 0.
        EXPECT_EQ(scale_from_field(~0ul ^ (static_cast<unsigned long>(max) << 3), field), 0u);
    }
}

// Fields of 8 bits or more give every colour back; narrower ones give every
// pixel back.
TEST(PixelFormat, RoundTrips) {
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const PixelFormat f = pixel_format_of(&l.visual);
        // Red stands for the whole layout: in this table the three fields are either all at least
        // 8 bits wide or all narrower.
        if (f.red.bits >= 8) {
            for (uint32_t v = 0; v < 256; ++v) {
                // The channels take different courses so that a swap shows: v = 100 gives 100, 155
                // and 700 & 255 = 188. As 7 is odd, blue also passes through all 256 values.
                const uint32_t rgb = v << 16 | (255 - v) << 8 | (v * 7 & 255);
                ASSERT_EQ(decode_packed(f, encode_packed(f, rgb)), rgb);
            }
        } else {
            // Covers every 5-6-5 pixel. The trip starts from the pixel because a colour may lose
            // bits: 128 comes back as 132, which encodes to the same field value again.
            for (unsigned long p = 0; p < 0x10000; ++p)
                ASSERT_EQ(encode_packed(f, decode_packed(f, p)), p);
        }
    }
}

// 65535 / 255 is 257, so the 8-bit value is v / 257 rounded to the nearest: 32896 is exactly 128 *
// 257, while 128 / 257 = 0.498 gives 0 and 129 / 257 = 0.502 gives 1.
TEST(PixelFormat, SixteenBitColormapChannelsRoundToEightBits) {
    struct Case {
        unsigned short v;
        uint8_t want;
    };
    // 65280 / 257 = 254.0, 32767 / 257 = 127.5 (no tie: 127.498), 32768 / 257 = 127.502
    for (Case c : {Case{0, 0}, Case{65535, 255}, Case{65280, 254}, Case{32896, 128},
                   Case{32767, 127}, Case{32768, 128}, Case{128, 0}, Case{129, 1}})
        EXPECT_EQ(channel_from_16(c.v), c.want) << c.v;
}

// An image of a colormapped screen decodes through the server's colormap,
// however many distinct pixels it holds.
TEST(PixelFormat, ColormappedImagesDecodeThroughTheColormap) {
    struct Case {
        const char* name;
        int depth;
        // Extra server arguments; -cc chooses the class of the default visual, which is fixed once
        // the server runs, so each case needs a server of its own.
        std::vector<std::string> options;
        int width, height;
    };
    const Case cases[] = {
        {"PseudoColor", 8, {}, 16, 16},              // every cell
        {"GrayScale", 8, {"-cc", "1"}, 16, 16},      // every cell
        {"DirectColor", 24, {"-cc", "5"}, 120, 90},  // 10800 distinct pixels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::XServer server =
            testenv::start_xvfb("64x64x" + std::to_string(c.depth), c.options);
        ASSERT_GT(server.pid, 0);
        Display* display = XOpenDisplay(server.name.c_str());
        ASSERT_NE(display, nullptr);
        const int screen = DefaultScreen(display);
        Visual* visual = DefaultVisual(display, screen);
        const Colormap colormap = DefaultColormap(display, screen);
        // Makes sure the server really gave a visual that needs the colormap; otherwise the case
        // would test the mask path.
        ASSERT_FALSE(pixel_format_of(visual).by_masks);
        // Cells given known colours where the colormap can be written.
        if (visual->c_class != StaticGray && visual->c_class != StaticColor) {
            XColor colour{};
            // Three different values, so that mixed-up channels would show in the decoded cell.
            colour.red = 0x1234, colour.green = 0xABCD, colour.blue = 0xFFFF;
            ASSERT_TRUE(XAllocColor(display, colormap, &colour));
        }
        XImage* image =
            XCreateImage(display, visual, static_cast<unsigned>(c.depth), ZPixmap, 0, nullptr,
                         static_cast<unsigned>(c.width), static_cast<unsigned>(c.height), 32, 0);
        ASSERT_NE(image, nullptr);
        // The image was created without data because bytes_per_line, padded to 32 bits, is known
        // only afterwards. The buffer comes from calloc because XDestroyImage frees it along with
        // the image.
        image->data = static_cast<char*>(
            std::calloc(static_cast<size_t>(image->bytes_per_line), static_cast<size_t>(c.height)));
        std::vector<unsigned long> pixels;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                // At depth 8 the 16 by 16 image holds each value from 0 to 255 once. At depth 24 x
                // and y sit in separate bytes, so no two pixels are equal.
                const unsigned long p =
                    c.depth == 8 ? static_cast<unsigned long>(y * 16 + x)
                                 : static_cast<unsigned long>(x << 16 | y << 8 | (x * y & 255));
                XPutPixel(image, x, y, p);
                pixels.push_back(p);
            }
        }
        std::vector<uint8_t> rgb;
        decode_image(display, visual, colormap, image, rgb);
        // Three bytes for each pixel, in row order without padding, which the index i * 3 + k
        // below relies on.
        ASSERT_EQ(rgb.size(), pixels.size() * 3);
        int wrong = 0;
        for (size_t i = 0; i < pixels.size(); ++i) {
            XColor q{};
            q.pixel = pixels[i];
            // Asks the server about one pixel at a time, an independent answer to hold
            // decode_image against.
            XQueryColor(display, colormap, &q);
            const int want[3] = {static_cast<int>(std::lround(q.red * 255.0 / 65535)),
                                 static_cast<int>(std::lround(q.green * 255.0 / 65535)),
                                 static_cast<int>(std::lround(q.blue * 255.0 / 65535))};
            for (int k = 0; k < 3; ++k)
                if (rgb[i * 3 + k] != want[k] && ++wrong < 4)
                    ADD_FAILURE() << "pixel " << pixels[i] << " channel " << k << ": "
                                  << int(rgb[i * 3 + k]) << " instead of " << want[k];
        }
        EXPECT_EQ(wrong, 0);
        XDestroyImage(image);
        // The connection is closed while the server still runs; Xlib ends the program when it
        // finds the connection broken.
        XCloseDisplay(display);
        testenv::stop_xvfb(server);
    }
}

}  // namespace
