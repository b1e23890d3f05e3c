/*
 * Checks the letter-icon pipeline from end to end: choosing the display letter from a profile
 * name, filling the SVG template, Lanczos-3 resizing, writing PNGs and packing them into an icns
 * file. What is rendered is read back by an external Python probe that uses Pillow and an XML
 * parser, so the checks do not depend on the code under test. probe() turns the probe's "key word
 * word…" lines into a map that each test reads. Resizing is compared with a long-double evaluation
 * of the same formula in reference_pixel. The render tests cover the Linux path, which packs the
 * icns itself, the macOS path through a scripted iconutil, and each failure route.
 */
#include "icon/letter_icon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "process/runner.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_text;
using testing::TempDir;
using testing::write_script;
using testing::write_text;

// Runs the Pillow/XML probe with Debian's python (the one on PATH lacks python3-pil).
std::map<std::string, std::vector<std::string>> probe(const std::string& mode, const fs::path& file) {
  // The interpreter path is absolute so that the PATH lookup cannot choose a Python without
  // Pillow; the mode selects what the probe prints for the file.
  auto run = run_captured({"/usr/bin/python3", ICON_PROBE, mode, file.string()});
  EXPECT_TRUE(run.ok());
  std::map<std::string, std::vector<std::string>> out;
  // When the process could not even start, the map stays empty; callers then fail on empty vectors
  // instead of dereferencing a missing result.
  if (!run.ok()) return out;
  EXPECT_TRUE(run->success()) << run->err;
  std::istringstream lines(run->out);
  std::string line;
  // The first word of each line is the key and the remaining words are its values. A repeated key
  // overwrites its earlier values, except "image", which collects one entry per line.
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    std::vector<std::string> rest;
    while (words >> word) rest.push_back(word);
    if (key == "image") {
      // "image" plus its separator is 6 characters, so the rest of the line is kept whole; for
      // example "image 16 16 1 16 16 RGBA" is stored as "16 16 1 16 16 RGBA".
      out["image"].push_back(line.substr(6));
    } else {
      out[key] = rest;
    }
  }
  return out;
}

// The rule under test: skip leading Unicode White_Space, take the first code point, apply its full
// upper-case mapping and keep only the first code point of the result. An empty name or a name
// made only of whitespace gives "?".
TEST(IconLetter, FirstCharacterUpperCasedAfterUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    const char* letter;
  };
  const Case cases[] = {
      {"alpha", "A"},
      {"\xC3\x9F"
       "eta",
       "S"},                         // ß: full mapping "SS"
      {"\xC3\xA9mile", "\xC3\x89"},  // é -> É
      {"42 Labs", "4"},
      {"\xF0\x9F\x98\x80 smile", "\xF0\x9F\x98\x80"},  // emoji kept
      {"&Co", "&"},
      {"\"quoted", "\""},
      {"", "?"},
      {" \t\n\v\f\r", "?"},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F"
       "\xE3\x80\x80z",
       "Z"},                              // every White_Space character is skipped
      {"\xE2\x80\x8Bx", "\xE2\x80\x8B"},  // U+200B is not White_Space
      {"\xC5\x89n", "\xCA\xBC"},          // ŉ -> ʼN, first character kept
      {"\xEF\xAC\x81le", "F"},            // ﬁ -> FI
      {"\xC7\x86", "\xC7\x84"},           // ǆ -> Ǆ
      {"\xE1\xBE\x80", "\xE1\xBC\x88"},   // ᾀ -> ἈΙ (full), not the title-case ᾈ
      {"istanbul", "I"},
      {"\xC4\xB1", "I"},                             // dotless ı
      {"\xCF\x89mega", "\xCE\xA9"},                  // ω -> Ω
      {"\xD0\xB6", "\xD0\x96"},                      // ж -> Ж
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD"},  // no case: unchanged
  };
  // Streaming the name into the failure message shows which case broke, because several cases
  // share the same expected letter.
  for (const auto& c : cases) EXPECT_EQ(icon_letter(c.name), c.letter) << c.name;
}

// Pins the exact template text, so any change to layout, colours or attribute order has to update
// this test.
TEST(LetterIconSvg, IsTheTemplateFilledIn) {
  std::string svg = letter_icon_svg("A", ProfileColor::Orange);
  std::vector<std::string> lines;
  std::istringstream in(svg);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 22u);
  // back() is only reached after the size assertion, so the string is known not to be empty here.
  EXPECT_NE(svg.back(), '\n');
  EXPECT_EQ(
      lines[0],
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1024 1024\" width=\"1024\" height=\"1024\">");
  // Only these two stop colours depend on ProfileColor; Orange gives #ff9233 at the top and
  // #ff5a1f at the bottom.
  EXPECT_EQ(lines[7], "      <stop offset=\"0\" stop-color=\"#ff9233\"/>");
  EXPECT_EQ(lines[8], "      <stop offset=\"1\" stop-color=\"#ff5a1f\"/>");
  EXPECT_EQ(lines[11],
            "  <rect x=\"2\" y=\"2\" width=\"1020\" height=\"1020\" rx=\"232\" ry=\"232\" fill=\"url(#bg)\" "
            "stroke=\"#dadde3\" stroke-width=\"2\"/>");
  EXPECT_EQ(lines[12], "  <g opacity=\"0.30\">");
  EXPECT_EQ(
      lines[15],
      "    <path d=\"M512,512 C556,632 562,770 520,896 C516,906 508,906 504,896 C462,770 468,632 512,512 Z\" "
      "fill=\"url(#petal)\"/>");
  // The disc is centred on the 1024-unit canvas with radius 280. The PNG test later samples this
  // area for its colour and white coverage.
  EXPECT_EQ(lines[18], "  <circle cx=\"512\" cy=\"512\" r=\"280\" fill=\"url(#petal)\"/>");
  // The text is anchored at its horizontal middle at x=512, and y=660 is its baseline.
  EXPECT_EQ(lines[19],
            "  <text x=\"512\" y=\"660\" font-family=\"SF Pro Display, Helvetica Neue, Arial, sans-serif\"");
  EXPECT_EQ(lines[20],
            "        font-size=\"380\" font-weight=\"800\" text-anchor=\"middle\" fill=\"#ffffff\">A</text>");
  EXPECT_EQ(lines[21], "</svg>");
}

// Colours and letter escaping, read back by an independent XML parser.
TEST(LetterIconSvg, ColoursAndUnsafeLettersReadBackByXmlParser) {
  // Each case pairs a colour with its two petal stops and a letter with the code point the XML
  // parser reads back from the text element.
  struct Case {
    ProfileColor color;
    const char* letter;
    const char* top;
    const char* bottom;
    const char* text;
  };
  // The XML-special letters &, < and > come back as their fullwidth forms. Quote, apostrophe and
  // the blank letters come back as U+00B7. Ordinary letters and emoji pass through unchanged.
  const Case cases[] = {
      {ProfileColor::Orange, "&", "#ff9233", "#ff5a1f", "U+FF06"},
      {ProfileColor::Blue, "<", "#3aa3ff", "#0f6fe5", "U+FF1C"},
      {ProfileColor::Green, ">", "#34d680", "#15a85a", "U+FF1E"},
      {ProfileColor::Purple, "\"", "#ad8bf9", "#7d4ee0", "U+00B7"},
      {ProfileColor::Gray, "'", "#9ba0aa", "#5b6068", "U+00B7"},
      {ProfileColor::Orange, " ", "#ff9233", "#ff5a1f", "U+00B7"},
      {ProfileColor::Orange, "\xE3\x80\x80", "#ff9233", "#ff5a1f", "U+00B7"},
      {ProfileColor::Blue, "\xC3\x89", "#3aa3ff", "#0f6fe5", "U+00C9"},
      {ProfileColor::Blue, "\xF0\x9F\x98\x80", "#3aa3ff", "#0f6fe5", "U+1F600"},
  };
  // One folder serves every case; each iteration overwrites the same icon.svg before probing it.
  TempDir dir;
  for (const auto& c : cases) {
    fs::path file = dir / "icon.svg";
    write_text(file, letter_icon_svg(c.letter, c.color));
    auto got = probe("svg", file);
    // The background gradient stays the same for every colour; only the petal gradient follows
    // ProfileColor.
    EXPECT_THAT(got["bg"], ElementsAre("#ffffff", "#eef0f5")) << c.letter;
    EXPECT_THAT(got["petal"], ElementsAre(std::string("0=") + c.top, std::string("1=") + c.bottom))
        << c.letter;
    EXPECT_THAT(got["text"], ElementsAre(c.text)) << c.letter;
  }
}

// The resampling formula evaluated directly in two dimensions with long double.
int reference_pixel(const RgbaImage& src, unsigned w, unsigned h, unsigned ox, unsigned oy, unsigned ch) {
  // This is the Lanczos kernel with a=3: sinc(x)·sinc(x/3) inside |x|<3 and zero outside.
  auto kernel = [](long double x) -> long double {
    auto sinc = [](long double v) -> long double {
      // sinc(0) is defined as 1 to avoid the 0/0 that the formula would otherwise give.
      if (v == 0) return 1;
      long double pv = 3.14159265358979323846264338327950288L * v;
      return std::sin(pv) / pv;
    };
    return std::fabs(x) < 3 ? sinc(x) * sinc(x / 3) : 0;
  };
  // One-axis weights for output index o. When shrinking, the kernel is stretched by the ratio;
  // when enlarging, scale stays 1. For example, 64→16 gives ratio 4, centre (0+0.5)·4 = 2, support
  // |j+0.5−2| < 12, so taps j = 0..13.
  auto weights = [&](unsigned n_src, unsigned n_dst, unsigned o) {
    long double ratio = static_cast<long double>(n_src) / n_dst;
    long double scale = ratio < 1 ? 1 : ratio;
    long double centre = (o + 0.5L) * ratio;
    std::vector<long double> taps(n_src, 0);
    long double sum = 0;
    for (unsigned j = 0; j < n_src; ++j) {
      if (std::fabs(j + 0.5L - centre) >= 3 * scale) continue;
      taps[j] = kernel((j + 0.5L - centre) / scale);
      sum += taps[j];
    }
    // Normalising to a sum of 1 makes edge pixels average only the source pixels that exist, with
    // no padding or clamping of coordinates.
    for (auto& v : taps) v /= sum;
    return taps;
  };
  auto wx = weights(src.width, w, ox);
  auto wy = weights(src.height, h, oy);
  long double acc = 0;
  // Every source pixel is visited, weighted by the product of its row and column weights. This
  // costs O(width·height) per output value, which is why only small or sampled cases use it.
  for (unsigned y = 0; y < src.height; ++y) {
    for (unsigned x = 0; x < src.width; ++x) {
      acc += wy[y] * wx[x] * src.pixels[(std::size_t{y} * src.width + x) * 4 + ch];
    }
  }
  // Negative kernel lobes can push the sum below 0 or above 255 near hard edges, so the value is
  // rounded first and then clamped to the byte range.
  long double r = std::round(acc);
  return static_cast<int>(r < 0 ? 0 : r > 255 ? 255 : r);
}

// Every output channel of every case must lie within 1 of the reference value.
TEST(Lanczos3, MatchesTheFormulaWithinOne) {
  struct Case {
    unsigned src_w, src_h, w, h;
  };
  const Case cases[] = {
      {64, 64, 16, 16},  // integer factor 4
      {37, 29, 11, 7},   // fractional factors, different per axis
      {40, 40, 40, 40},  // same size: identity
      {9, 9, 1, 1},      // one output pixel from everything
      {256, 256, 8, 8},  // factor 32, wide support
      {20, 10, 30, 15},  // enlargement keeps the unit support
  };
  // A fixed seed makes the noise channel, and therefore any failure, reproducible.
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    RgbaImage src{c.src_w, c.src_h, std::vector<std::uint8_t>(std::size_t{c.src_w} * c.src_h * 4)};
    // Hard edges (rings and overshoot to clamp) mixed with noise.
    for (unsigned y = 0; y < c.src_h; ++y) {
      for (unsigned x = 0; x < c.src_w; ++x) {
        std::uint8_t* p = &src.pixels[(std::size_t{y} * c.src_w + x) * 4];
        // Channel 0 is a checkerboard of 3×5 blocks, channel 1 is noise, channel 2 is a horizontal
        // ramp and channel 3 is a step at half width. Every source width is at least 9, so src_w−1
        // is never zero.
        p[0] = ((x / 3 + y / 5) % 2) ? 255 : 0;
        p[1] = static_cast<std::uint8_t>(rng() & 0xFF);
        p[2] = static_cast<std::uint8_t>((x * 255) / (c.src_w - 1));
        p[3] = x > c.src_w / 2 ? 255 : 0;
      }
    }
    RgbaImage out = lanczos3_resize(src, c.w, c.h);
    ASSERT_EQ(out.width, c.w);
    ASSERT_EQ(out.height, c.h);
    ASSERT_EQ(out.pixels.size(), std::size_t{c.w} * c.h * 4);
    for (unsigned y = 0; y < c.h; ++y) {
      for (unsigned x = 0; x < c.w; ++x) {
        for (unsigned ch = 0; ch < 4; ++ch) {
          int want = reference_pixel(src, c.w, c.h, x, y, ch);
          int got = out.pixels[(std::size_t{y} * c.w + x) * 4 + ch];
          ASSERT_LE(std::abs(got - want), 1) << c.src_w << "x" << c.src_h << "->" << c.w << "x" << c.h
                                             << " at " << x << "," << y << " channel " << ch;
        }
      }
    }
    // At ratio 1 the centre falls on pixel centres, so each offset j−o is an integer, where sinc
    // is 0 except at 0. The weights are then a single 1, and the result must equal the source byte
    // for byte.
    if (c.w == c.src_w && c.h == c.src_h) {
      EXPECT_EQ(out.pixels, src.pixels);
    }
  }
}

// A 1024×1024 source is too costly to check everywhere against the O(N²)-per-pixel reference, so
// only a few outputs are compared.
TEST(Lanczos3, LargeReductionAtSampledPixels) {
  RgbaImage src{1024, 1024, std::vector<std::uint8_t>(1024u * 1024u * 4)};
  for (unsigned y = 0; y < 1024; ++y) {
    for (unsigned x = 0; x < 1024; ++x) {
      std::uint8_t* p = &src.pixels[(std::size_t{y} * 1024 + x) * 4];
      // A disc of radius 300 at the centre gives a hard edge in red and alpha; the other channels
      // add a gradient and a high-frequency XOR pattern.
      const bool inside = (x - 512.0) * (x - 512.0) + (y - 512.0) * (y - 512.0) < 300.0 * 300.0;
      p[0] = inside ? 250 : 10;
      p[1] = static_cast<std::uint8_t>(y / 4);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      p[3] = inside ? 255 : 0;
    }
  }
  for (unsigned size : {16u, 32u}) {
    RgbaImage out = lanczos3_resize(src, size, size);
    // Points on the anti-diagonal: for size 16, o takes the values 0, 3, 7, 8 and 15, with rows
    // 15, 12, 8, 7 and 0.
    for (unsigned o : {0u, 3u, size / 2 - 1, size / 2, size - 1}) {
      for (unsigned ch = 0; ch < 4; ++ch) {
        int want = reference_pixel(src, size, size, o, size - 1 - o, ch);
        int got = out.pixels[(std::size_t{size - 1 - o} * size + o) * 4 + ch];
        EXPECT_LE(std::abs(got - want), 1) << size << " at " << o << " channel " << ch;
      }
    }
  }
}

// The names are in byte order, because the macOS test sorts the `ls` listing before comparing:
// five sizes, each with an @2x twin.
const std::vector<std::string> kIconSetFiles = {
    "icon_128x128.png", "icon_128x128@2x.png", "icon_16x16.png", "icon_16x16@2x.png",
    "icon_256x256.png", "icon_256x256@2x.png", "icon_32x32.png", "icon_32x32@2x.png",
    "icon_512x512.png", "icon_512x512@2x.png",
};

// On Linux the icns is packed in-process. The staging iconset, including a stale file already in
// it, must be gone afterwards, leaving only icon.icns.
TEST(RenderLetterIcon, LinuxPacksTenImagesPillowCanRead) {
  TempDir dir;
  fs::path icns = dir / "Contents/Resources/icon.icns";
  fs::path iconset = dir / "Contents/Resources/icon.iconset";
  // A leftover from an earlier failed run goes first.
  write_text(iconset / "stale.png", "x");
  auto status = render_letter_icon(Platform::linux_flavor(), "M", ProfileColor::Blue, icns);
  ASSERT_TRUE(status.ok()) << status.error().display();
  EXPECT_FALSE(fs::exists(iconset));
  // A default-constructed directory_iterator is the end iterator, so this lists everything left in
  // Resources.
  EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(icns.parent_path()), {}), ElementsAre(icns));

  auto got = probe("icns", icns);
  EXPECT_THAT(got["format"], ElementsAre("ICNS"));
  // Each entry is read in Pillow's icns size terms, a size plus a scale followed by the pixel size
  // and mode, giving ten RGBA images in this order.
  EXPECT_THAT(
      got["image"],
      ElementsAre("16 16 1 16 16 RGBA", "16 16 2 32 32 RGBA", "32 32 1 32 32 RGBA", "32 32 2 64 64 RGBA",
                  "128 128 1 128 128 RGBA", "128 128 2 256 256 RGBA", "256 256 1 256 256 RGBA",
                  "256 256 2 512 512 RGBA", "512 512 1 512 512 RGBA", "512 512 2 1024 1024 RGBA"));
}

TEST(RenderLetterIcon, MacosRunsIconutilOnTheFullIconSet) {
  TempDir dir;
  fs::path log = dir / "iconutil.log";
  Platform mac = Platform::macos();
  // Records its words and the iconset's files, then writes the output like the real tool.
  mac.tools.iconutil =
      write_script(dir / "iconutil", testing::record_call(log) + "ls \"$3\" > '" +
                                         (dir / "listing").string() + "'\nfile \"$3/icon_16x16.png\" > '" +
                                         (dir / "kind").string() + "'\nprintf icns > \"$5\"\n")
          .string();
  fs::path icns = dir / "App/Contents/Resources/icon.icns";
  fs::path iconset = dir / "App/Contents/Resources/icon.iconset";
  auto status = render_letter_icon(mac, "Q", ProfileColor::Green, icns);
  ASSERT_TRUE(status.ok()) << status.error().display();
  auto calls = testing::recorded_calls(log);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ElementsAre("-c", "icns", iconset.string(), "-o", icns.string()));
  std::vector<std::string> listing;
  std::istringstream in(read_text(dir / "listing"));
  for (std::string line; std::getline(in, line);) listing.push_back(line);
  std::sort(listing.begin(), listing.end());
  // The comparison is exact, so the iconset must hold precisely the ten expected PNGs when
  // iconutil runs.
  EXPECT_EQ(listing, kIconSetFiles);
  EXPECT_THAT(read_text(dir / "kind"), HasSubstr("PNG image data, 16 x 16, 8-bit/color RGBA"));
  EXPECT_FALSE(fs::exists(iconset));
  EXPECT_EQ(read_text(icns), "icns");
}

// A non-zero exit, a kill signal and a missing executable all surface as Kind::Other with the
// texts shown. None of them may leave the iconset or an icns behind.
TEST(RenderLetterIcon, MacosIconutilFailuresAreReported) {
  TempDir dir;
  struct Case {
    std::string script;  // empty: no tool at that path
    std::string error;
  };
  const Case cases[] = {
      {"exit 3\n", "iconutil exited with exit status: 3"},
      {"kill -9 $$\n", "iconutil exited with signal: 9 (SIGKILL)"},
      {"", "iconutil failed: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Platform mac = Platform::macos();
    mac.tools.iconutil = (dir / "bin/iconutil").string();
    // The bin folder is cleared on every pass, so the case with an empty script really finds
    // nothing at the tool path.
    fs::remove_all(dir / "bin");
    if (!c.script.empty()) write_script(dir / "bin/iconutil", c.script);
    fs::path icns = dir / "out/icon.icns";
    auto status = render_letter_icon(mac, "Z", ProfileColor::Purple, icns);
    ASSERT_FALSE(status.ok()) << c.error;
    EXPECT_EQ(status.error().kind(), CommandError::Kind::Other);
    EXPECT_EQ(status.error().display(), c.error);
    EXPECT_FALSE(fs::exists(dir / "out/icon.iconset")) << c.error;
    EXPECT_FALSE(fs::exists(icns)) << c.error;
  }
}

TEST(RenderLetterIcon, FolderAndFileFailures) {
  TempDir dir;
  write_text(dir / "plain-file", "not a folder");
  // The iconset folder cannot be created below a regular file.
  auto blocked =
      render_letter_icon(Platform::linux_flavor(), "A", ProfileColor::Gray, dir / "plain-file/icon.icns");
  ASSERT_FALSE(blocked.ok());
  // Creating the iconset below a regular file fails inside the filesystem, which is reported as
  // Kind::Io rather than Other.
  EXPECT_EQ(blocked.error().kind(), CommandError::Kind::Io);

  auto png = render_letter_png("A", ProfileColor::Gray, 256, dir / "missing/icon.png");
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().display(), "png write: No such file or directory (os error 2)");

  // A 4×4 RGBA image needs 4·4·4 = 64 bytes; 63 must be refused before anything is written.
  RgbaImage short_buffer{4, 4, std::vector<std::uint8_t>(63)};
  auto mismatch = write_rgba_png(short_buffer, dir / "short.png");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().display(), "rgba buffer mismatch");
}

TEST(RenderLetterPng, LetterIsDrawnOnTheDisc) {
  TempDir dir;
  struct Case {
    std::string letter;
    unsigned size;
    bool letter_visible;
  };
  // The third case's small glyph should leave under 5% of the disc white, against more than 10%
  // for W at both sizes.
  const Case cases[] = {{"W", 1024, true}, {"W", 256, true}, {"\xC2\xB7", 1024, false}};
  for (const auto& c : cases) {
    fs::path file = dir / "icon.png";
    auto status = render_letter_png(c.letter, ProfileColor::Orange, c.size, file);
    ASSERT_TRUE(status.ok()) << status.error().display();
    auto got = probe("png", file);
    const std::string px = std::to_string(c.size);
    EXPECT_THAT(got["png"], ElementsAre("PNG", "RGBA", px, px, "8")) << c.letter;
    // The corner pixel lies outside the rounded square and must be fully transparent.
    EXPECT_THAT(got["corner"], ElementsAre("0", "0", "0", "0")) << "outside the rounded square";
    ASSERT_EQ(got["disc_top"].size(), 4u);
    // Above the letter the disc shows the orange gradient, fully opaque.
    EXPECT_GT(std::stoi(got["disc_top"][0]), 230);
    // Index 2 is blue; in the orange gradient it stays low while red stays high.
    EXPECT_LT(std::stoi(got["disc_top"][2]), 90);
    EXPECT_EQ(got["disc_top"][3], "255");
    ASSERT_EQ(got["white_in_disc_percent"].size(), 1u);
    double white = std::stod(got["white_in_disc_percent"][0]);
    if (c.letter_visible) {
      EXPECT_GT(white, 10.0) << c.letter << " at " << c.size;
    } else {
      EXPECT_LT(white, 5.0) << c.letter << " at " << c.size;
    }
  }
}

}  // namespace
}  // namespace lumenary
