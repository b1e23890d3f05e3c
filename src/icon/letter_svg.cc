/*
 * Builds the SVG text of a profile icon and picks the letter it shows. Text is walked one code
 * point at a time with GLib's UTF-8 functions, and a malformed byte becomes U+FFFD one byte at a
 * time. icon_letter takes the first non-space character and upper-cases it. letter_icon_svg fills
 * a fixed template with the colour's two gradient stops and the letter; characters that would
 * break the XML are swapped for look-alikes.
 */
#include <glib.h>

#include <memory>
#include <string_view>
#include <utility>

#include "core/text.h"
#include "icon/letter_icon.h"

namespace lumenary {
namespace {

// Decodes the code point at `pos`; a malformed byte counts as one U+FFFD.
gunichar next_char(std::string_view text, std::size_t& pos) {
  const char* p = text.data() + pos;
  auto rest = static_cast<gssize>(text.size() - pos);
  gunichar c = g_utf8_get_char_validated(p, rest);
  // GLib returns -1 for an invalid sequence and -2 for one cut off at the end of the text; both
  // advance a single byte.
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
    pos += 1;
    return 0xFFFD;
  }
  // A validated character is stepped over by its lead byte's length.
  pos += static_cast<std::size_t>(g_utf8_next_char(p) - p);
  return c;
}

std::string utf8_of(gunichar c) {
  // Six bytes cover the longest sequence g_unichar_to_utf8 may write; the string is built from the
  // returned length, not from a terminator.
  char buf[6];
  gint n = g_unichar_to_utf8(c, buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

bool is_white_space(gunichar c) {
  // Space is judged by white_space_length on the character's UTF-8 form, so it follows that
  // function's set rather than GLib's.
  return white_space_length(utf8_of(c), 0) > 0;
}

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};

// Each colour's background, top to bottom.
struct Gradient {
  ProfileColor color;
  const char* top;
  const char* bottom;
};
constexpr Gradient kGradients[] = {
    {ProfileColor::Orange, "#ff9233", "#ff5a1f"}, {ProfileColor::Blue, "#3aa3ff", "#0f6fe5"},
    {ProfileColor::Green, "#34d680", "#15a85a"},  {ProfileColor::Purple, "#ad8bf9", "#7d4ee0"},
    {ProfileColor::Gray, "#9ba0aa", "#5b6068"},
};

const Gradient& gradient_of(ProfileColor color) {
  for (const Gradient& g : kGradients) {
    if (g.color == color) return g;
  }
  // A colour that is not listed falls back to the last entry, Gray.
  return kGradients[std::size(kGradients) - 1];
}

std::string safe_letter(std::string_view letter) {
  std::string out;
  std::size_t pos = 0;
  while (pos < letter.size()) {
    gunichar c = next_char(letter, pos);
    // Quotes and spaces become a middle dot, and &, < and > become their fullwidth forms, so the
    // text never needs XML escaping: "a&b" gives a, U+FF06, b.
    if (is_white_space(c) || c == '"' || c == '\'') {
      out += "\u00B7";
    } else if (c == '&') {
      out += "\uFF06";
    } else if (c == '<') {
      out += "\uFF1C";
    } else if (c == '>') {
      out += "\uFF1E";
    } else {
      out += utf8_of(c);
    }
  }
  return out;
}

}  // namespace

std::string icon_letter(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    gunichar c = next_char(name, pos);
    if (is_white_space(c)) continue;
    // The locale's special casing (Turkish dotted I) must not change the letter.
    if (c == 'i') return "I";
    std::string one = utf8_of(c);
    // Upper-casing may yield more than one character (ß gives SS); only the first is kept.
    std::unique_ptr<gchar, GFreeDeleter> upper(g_utf8_strup(one.data(), static_cast<gssize>(one.size())));
    // A null or empty result leaves the character unchanged.
    if (!upper || !*upper) return one;
    std::string_view up(upper.get());
    std::size_t first = 0;
    return utf8_of(next_char(up, first));
  }
  // A name that is empty or all space gets a question mark.
  return "?";
}

// {top}, {bottom} and {letter} are filled in; everything else is the icon as drawn.
constexpr std::string_view kSvgTemplate =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024" width="1024" height="1024">
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#ffffff"/>
      <stop offset="1" stop-color="#eef0f5"/>
    </linearGradient>
    <linearGradient id="petal" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="{top}"/>
      <stop offset="1" stop-color="{bottom}"/>
    </linearGradient>
  </defs>
  <rect x="2" y="2" width="1020" height="1020" rx="232" ry="232" fill="url(#bg)" stroke="#dadde3" stroke-width="2"/>
  <g opacity="0.30">
    <path d="M512,512 C468,392 462,254 504,128 C508,118 516,118 520,128 C562,254 556,392 512,512 Z" fill="url(#petal)"/>
    <path d="M512,512 C632,468 770,462 896,504 C906,508 906,516 896,520 C770,562 632,556 512,512 Z" fill="url(#petal)"/>
    <path d="M512,512 C556,632 562,770 520,896 C516,906 508,906 504,896 C462,770 468,632 512,512 Z" fill="url(#petal)"/>
    <path d="M512,512 C392,556 254,562 128,520 C118,516 118,508 128,504 C254,462 392,468 512,512 Z" fill="url(#petal)"/>
  </g>
  <circle cx="512" cy="512" r="280" fill="url(#petal)"/>
  <text x="512" y="660" font-family="SF Pro Display, Helvetica Neue, Arial, sans-serif"
        font-size="380" font-weight="800" text-anchor="middle" fill="#ffffff">{letter}</text>
</svg>)svg";

std::string letter_icon_svg(std::string_view letter, ProfileColor color) {
  const Gradient& gradient = gradient_of(color);
  const std::pair<std::string_view, std::string> fills[] = {
      {"{top}", gradient.top}, {"{bottom}", gradient.bottom}, {"{letter}", safe_letter(letter)}};
  std::string svg(kSvgTemplate);
  for (const auto& [mark, value] : fills) {
    // Each mark is replaced once, in order. The letter goes in last, so letter text that looks
    // like a mark is never filled in again.
    std::size_t at = svg.find(mark);
    svg.replace(at, mark.size(), value);
  }
  return svg;
}

}  // namespace lumenary
