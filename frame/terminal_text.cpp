#include "frame/terminal_text.h"

#include <cstdio>

namespace {

bool continuation(unsigned char byte) {
    return byte >= 0x80 && byte <= 0xbf;
}

// The length of the valid UTF-8 sequence of a printable character at p, or
// 0. The second byte's range shuts out overlong forms, surrogates and
// anything past U+10FFFF; C2 80..C2 9F are the C1 controls.
size_t printable_sequence(std::string_view text, size_t p) {
    const auto at = [&](size_t i) {
        return p + i < text.size() ? static_cast<unsigned char>(text[p + i]) : 0;
    };
    const unsigned char lead = at(0);
    if (lead >= 0x20 && lead < 0x7f) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead == 0xc2) {
        length = 2, low = 0xa0;
    } else if (lead >= 0xc3 && lead <= 0xdf) {
        length = 2;
    } else if (lead == 0xe0) {
        length = 3, low = 0xa0;
    } else if (lead == 0xed) {
        length = 3, high = 0x9f;
    } else if (lead >= 0xe1 && lead <= 0xef) {
        length = 3;
    } else if (lead == 0xf0) {
        length = 4, low = 0x90;
    } else if (lead >= 0xf1 && lead <= 0xf3) {
        length = 4;
    } else if (lead == 0xf4) {
        length = 4, high = 0x8f;
    } else {
        return 0;
    }
    if (at(1) < low || at(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (!continuation(at(i))) return 0;
    return length;
}

}  // namespace

std::string shown_safely(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t p = 0; p < text.size();) {
        if (const size_t n = printable_sequence(text, p)) {
            shown.append(text.substr(p, n));
            p += n;
            continue;
        }
        // C2 then a C1 control: both bytes, so that neither half is left
        // for a terminal to take.
        const size_t n = static_cast<unsigned char>(text[p]) == 0xc2 && p + 1 < text.size() &&
                                 continuation(static_cast<unsigned char>(text[p + 1]))
                             ? 2
                             : 1;
        for (size_t i = 0; i < n; ++i) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned char>(text[p + i]));
            shown += escape;
        }
        p += n;
    }
    return shown;
}
