#pragma once

#include <string>
#include <string_view>

namespace quorvel {

/// Decodes UTF-8 into code points; every byte that is not part of a valid sequence becomes
/// U+FFFD (one per bad byte). Overlong forms, surrogates and values above U+10FFFF are invalid.
std::u32string decode(std::string_view utf8);

/// Encodes code points as UTF-8.
std::string encode(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

/// True for the characters shown as they are: Unicode categories L, M, N, P, S and the ASCII space.
bool printable(char32_t c);

/// Replaces every character that is not printable by a space; invalid bytes become U+FFFD.
/// The length in characters is unchanged.
std::string clean(std::string_view text);

/// The text as it may be printed outside the screen: line feed, tab and carriage return as
/// \n, \t and \r, every other control character and every byte that is not valid UTF-8 as \xNN
/// (C1 controls as \u0080 to \u009F), so that it stays on one line and cannot steer a terminal.
/// Everything else is kept as it is.
std::string escaped(std::string_view text);

/// Full Unicode lower-casing (simple mappings of UnicodeData.txt). Invalid bytes become U+FFFD.
std::string lower(std::string_view text);

/// Length in characters (code points) of UTF-8 text; invalid bytes count one each.
size_t length(std::string_view text);

/// True for the characters a terminal shows in two cells: East Asian Width W or F.
bool wide(char32_t c);

/// True for the characters that take no cell of their own: combining marks (categories Mn and
/// Me), which a terminal shows in the cell of the character before them, the Hangul medial
/// vowels and final consonants (U+1160 to U+11FF, U+D7B0 to U+D7FF), which join the leading
/// consonant before them, and format characters (Cf, such as the zero-width joiner), which
/// `on_screen` leaves out.
bool zero_width(char32_t c);

/// The cells a character takes on screen, as `on_screen` shows it: none for a zero-width
/// character, two for a printable wide one, one for every other (a character shown as a space
/// included).
size_t cell_width(char32_t c);

/// The cells UTF-8 text takes on screen: the sum over its characters (an invalid byte is one
/// character).
size_t cell_width(std::string_view text);

/// The characters the screen shows for a text: those of `clean`, except that a format character
/// is left out rather than shown as a space. Nothing that could steer a terminal is among them.
std::u32string on_screen(std::string_view text);

/// Left-aligned in `width` cells: padded with spaces; cut to `width` when `cut` is yes. A wide
/// character that would cross the edge is left out and its place padded; zero-width characters
/// stay with the character before them.
enum class cut { no, yes };
std::string left(std::string_view text, size_t width, cut how);

/// Right-aligned in `width` cells, never cut.
std::string right(std::string_view text, size_t width);

}  // namespace quorvel
