// Text from the user or a file as a message may show it on a terminal.
#pragma once

#include <string>
#include <string_view>

// The text with every byte a terminal could act on or misread written as a
// backslash and three octal digits (ESC is \033): control characters (C0,
// DEL and the C1 range) and each byte that is no part of valid UTF-8.
// Printable ASCII and valid UTF-8 stay byte for byte.
std::string shown_safely(std::string_view text);
