// The icon table against packaging/segwatch.svg rendered afresh, so the two
// cannot drift apart. With SEGWATCH_WRITE_ICON naming app/window_icon.cpp the
// test writes the table instead (after a change of the drawing).
#include <gtest/gtest.h>

#include <png.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/window_icon.h"
#include "support/harness.h"

#ifndef SEGWATCH_SOURCE_DIR
#error "the tests' build passes SEGWATCH_SOURCE_DIR"
#endif

namespace {

// The order here ties everything together: the rendered images and window_icon_images are both
// matched to these sizes by index. The text that write_table ends with spells out 16, 32 and 48
// itself, so a change here has to be made there too.
const int sizes[] = {16, 32, 48};

// The shell's own lookup answers: exit status 0 means the command was found on the PATH, and its
// output is discarded.
bool have_renderer() {
    return std::system("command -v rsvg-convert >/dev/null 2>&1") == 0;
}

// The drawing at size x size as 0xAARRGGBB, or empty when it cannot be had.
std::vector<std::uint32_t> render_svg(int size, const std::string& dir) {
    const std::string png = dir + "/icon" + std::to_string(size) + ".png";
    const std::string command = "rsvg-convert -w " + std::to_string(size) + " -h " +
                                std::to_string(size) + " -f png -o '" + png + "' '" +
                                SEGWATCH_SOURCE_DIR + "/packaging/segwatch.svg'";
    if (std::system(command.c_str()) != 0) return {};
    png_image image{};
    // libpng's simplified reader needs a zeroed struct with the version set before the first call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, png.c_str())) return {};
    // Set between the two read calls: it makes libpng convert to 8-bit RGBA whatever the file
    // holds, and PNG_IMAGE_SIZE below computes the buffer size from it.
    image.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> rgba(PNG_IMAGE_SIZE(image));
    const bool ok = png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) != 0;
    // Frees only the reader's internal state, so width and height can still be checked below.
    png_image_free(&image);
    if (!ok || image.width != static_cast<unsigned>(size) ||
        image.height != static_cast<unsigned>(size))
        return {};
    std::vector<std::uint32_t> argb;
    // The bytes come as R, G, B, A and alpha moves to the top: 11 22 33 FF becomes 0xFF112233.
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        argb.push_back(std::uint32_t{rgba[i + 3]} << 24 | std::uint32_t{rgba[i]} << 16 |
                       std::uint32_t{rgba[i + 1]} << 8 | rgba[i + 2]);
    return argb;
}

// A channel as it shows over any background: colour under full transparency
// does not count.
int shown(std::uint32_t argb, int shift) {
    // Shift 24 gives alpha itself; a colour channel is scaled by it. For 0x80C80000 and shift 16
    // that is 200 * 128 / 255 = 100.
    const int alpha = static_cast<int>(argb >> 24);
    return shift == 24 ? alpha : static_cast<int>((argb >> shift) & 0xFF) * alpha / 255;
}

void write_table(const std::string& path, const std::vector<std::vector<std::uint32_t>>& images) {
    std::ostringstream out;
    out << "// segwatch's icon as packaging/segwatch.svg renders at each size; written by\n"
           "// tests/app/window_icon_test.cpp with SEGWATCH_WRITE_ICON=<this file>, so that\n"
           "// the program needs no SVG renderer.\n"
           "#include \"app/window_icon.h\"\n\nnamespace {\n";
    for (size_t i = 0; i < images.size(); ++i) {
        out << "\nconst std::uint32_t icon" << sizes[i] << "[] = {\n";
        for (size_t p = 0; p < images[i].size(); ++p) {
            char word[16];
            std::snprintf(word, sizeof word, "0x%08X,", images[i][p]);
            // Eight words to a line. Each size squared is a multiple of 8, so the last word ends
            // its line and the closing brace starts a new one.
            out << (p % 8 == 0 ? "    " : " ") << word << (p % 8 == 7 ? "\n" : "");
        }
        out << "};\n";
    }
    out << "\n}  // namespace\n\nconst IconImage window_icon_images[3] = {\n"
           "    {16, icon16},\n    {32, icon32},\n    {48, icon48},\n};\n";
    testenv::write_file(path, out.str());
}

TEST(WindowIcon, HoldsTheThreeSizesInOrder) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
        EXPECT_EQ(window_icon_images[i].size, sizes[i]);
        ASSERT_NE(window_icon_images[i].argb, nullptr);
    }
}

TEST(WindowIcon, IsTheSvgDrawingAtEachSize) {
    const char* write_to = std::getenv("SEGWATCH_WRITE_ICON");
    if (!have_renderer()) {
        // A request to write the table fails without the renderer instead of being skipped, so it
        // cannot pass unnoticed.
        ASSERT_FALSE(write_to && *write_to) << "writing the icon needs rsvg-convert";
        GTEST_SKIP() << "without rsvg-convert";
    }
    const std::string dir = testenv::make_temp_dir();
    std::vector<std::vector<std::uint32_t>> rendered;
    for (int size : sizes) {
        rendered.push_back(render_svg(size, dir));
        // render_svg returns an empty vector on failure, so this stops the test before a partial
        // table could be written or compared.
        ASSERT_EQ(rendered.back().size(), static_cast<size_t>(size * size)) << size;
    }
    std::filesystem::remove_all(dir);
    // Ends before the comparison: the table compiled into this executable is still the old one
    // until the next build.
    if (write_to && *write_to) {
        write_table(write_to, rendered);
        GTEST_SKIP() << "wrote " << write_to;
    }

    for (size_t i = 0; i < std::size(sizes); ++i) {
        const IconImage& image = window_icon_images[i];
        ASSERT_EQ(image.size, sizes[i]);
        int differ = 0;
        for (int p = 0; p < image.size * image.size; ++p)
            for (int shift : {24, 16, 8, 0})
                // Another renderer version may round a little differently.
                if (std::abs(shown(image.argb[p], shift) - shown(rendered[i][p], shift)) > 3) {
                    // Counts pixels, not channels: the break leaves the shift loop at the first
                    // channel that is more than 3 off.
                    ++differ;
                    break;
                }
        EXPECT_EQ(differ, 0) << "pixels of the " << image.size << " px icon unlike the SVG";
    }
}

// What any picture of the drawing must show, renderer or not: a transparent
// rim around a dark, opaque panel and the red spike of the graph.
TEST(WindowIcon, ShowsThePanelAndTheSpike) {
    for (const IconImage& image : window_icon_images) {
        const int n = image.size;
        // Takes fractions of the side, which must stay below 1, and truncates to a pixel. For n =
        // 16 the spike's point gives column 9 (9.25) and row 4 (4.25), so index 73.
        auto at = [&](double fx, double fy) {
            return image.argb[static_cast<int>(fy * n) * n + static_cast<int>(fx * n)];
        };
        EXPECT_EQ(at(0, 0) >> 24, 0u) << n;
        EXPECT_EQ(at(0.99, 0.99) >> 24, 0u) << n;
        const std::uint32_t panel = at(0.2, 0.2);
        EXPECT_EQ(panel >> 24, 0xFFu) << n;
        // Dark means that the three channels average below 80.
        EXPECT_LT(shown(panel, 16) + shown(panel, 8) + shown(panel, 0), 3 * 80) << n;
        // The dot on the spike, at 74, 34 of 128.
        const std::uint32_t spike = at(74.0 / 128, 34.0 / 128);
        EXPECT_GT(shown(spike, 16), shown(spike, 8) + 40) << n;
    }
}

}  // namespace
