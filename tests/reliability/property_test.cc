// Properties checked on many generated inputs against independent readers: bash for shell
// quoting, Python's XML parser for the property-list escaping, GLib and desktop-file-validate
// for desktop entries.
#include <glib.h>

#include <random>

#include "core/fs.h"
#include "core/shell_quote.h"
#include "process/runner.h"
#include "store/profile.h"
#include "support/sandbox.h"
#include "wrapper/wrapper_files.h"

namespace lumenary {
namespace {

using testing::TempDir;
using testing::write_text;

// Random byte strings that stress quoting: quotes, backslashes, dollars, newlines, invalid
// UTF-8, non-characters and long runs. Never NUL, which no argument word can hold.
class HostileText {
 public:
  explicit HostileText(uint64_t seed) : gen_(seed) {}

  std::string next() {
    static const std::vector<std::string> pieces = {"'",
                                                    "\"",
                                                    "\\",
                                                    "$",
                                                    "`",
                                                    "!",
                                                    "\n",
                                                    "\r",
                                                    "\t",
                                                    " ",
                                                    "%",
                                                    "%f",
                                                    "&",
                                                    "<",
                                                    ">",
                                                    ";",
                                                    "|",
                                                    "*",
                                                    "?",
                                                    "$(id)",
                                                    "${HOME}",
                                                    "'\\''",
                                                    "\xc3\xb6",
                                                    "\xe2\x80\x8b",
                                                    "\xef\xbf\xbe",
                                                    "\xef\xbf\xbf",
                                                    "\xf0\x9f\x98\x80",
                                                    "\xff",
                                                    "\xc3",
                                                    "\xed\xa0\x80",
                                                    "-",
                                                    "--",
                                                    "~",
                                                    "#",
                                                    "=",
                                                    "a",
                                                    "Z",
                                                    "0"};
    std::string out;
    size_t parts = gen_() % 12;
    for (size_t i = 0; i < parts; ++i) {
      // Cases 2 and 3 both fall through to the default, so about half the parts are one piece, and
      // a quarter each are a run or a lone byte.
      switch (gen_() % 4) {
        case 0: {  // a long run of one piece
          const std::string& p = pieces[gen_() % pieces.size()];
          // A run is 0 to 199 repetitions, so a run can add nothing.
          for (size_t n = gen_() % 200; n > 0; --n) out += p;
          break;
        }
        case 1:  // any byte but NUL
          // 1 + (0..254) gives 1..255, which keeps NUL out. That is what lets the shell test use
          // NUL as a separator.
          out.push_back(static_cast<char>(1 + gen_() % 255));
          break;
        default:
          out += pieces[gen_() % pieces.size()];
      }
    }
    return out;
  }

 private:
  // A fixed seed gives every test the same sequence on each run, so a failure reported by its
  // index can be reproduced.
  std::mt19937_64 gen_;
};

// Runs argv and returns its standard output. A failed launch or a nonzero exit is recorded as a
// non-fatal test failure with the error text, and a failed launch returns an empty string.
std::string run_text(const std::vector<std::string>& argv) {
  auto r = run_captured(argv);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  if (!r) return {};
  EXPECT_TRUE(r->success()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r->err;
  return r->out;
}

TEST(Properties, ShellQuotedTextComesBackFromBashByteForByte) {
  TempDir t;
  HostileText gen(20261216);
  // 100000 texts in 20 batches of 5000, one bash run per batch, so the test starts 20 processes
  // rather than one per text.
  const int total = 100000, batch = 5000;
  for (int start = 0; start < total; start += batch) {
    std::vector<std::string> texts;
    // printf repeats its format for each argument, so bash writes every quoted word followed by a
    // NUL byte. Since no text holds NUL, the output splits back into the texts without ambiguity.
    std::string script = "printf '%s\\0'";
    for (int i = 0; i < batch; ++i) {
      texts.push_back(gen.next());
      script += " " + shell_quote(texts.back());
    }
    script += "\n";
    write_text(t / "quoted.sh", script);
    std::string out = run_text({"/bin/bash", (t / "quoted.sh").string()});
    std::string expected;
    for (const auto& s : texts) expected += s + '\0';
    // Checking the total length first keeps the per-text substrings below inside the output and
    // catches extra or missing words.
    ASSERT_EQ(out.size(), expected.size()) << "batch at " << start;
    for (size_t i = 0, at = 0; i < texts.size(); ++i) {
      ASSERT_EQ(out.substr(at, texts[i].size()), texts[i]) << "text " << start + static_cast<int>(i);
      // Step over the text and the NUL after it. For example, texts of sizes 3 and 0 start at
      // offsets 0 and 4.
      at += texts[i].size() + 1;
    }
  }
}

TEST(Properties, EscapedNamesParseBackFromTheXmlOfTheirPropertyList) {
  TempDir t;
  HostileText gen(7);
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<names>\n";
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) {
    auto name = sanitize_profile_name(gen.next());
    // Names that sanitize_profile_name rejects are left out of both the document and the list, so
    // list index i matches the i-th string element.
    if (!name) continue;
    names.push_back(*name);
    doc += "<string>" + xml_escape(*name) + "</string>\n";
  }
  doc += "</names>\n";
  write_text(t / "names.xml", doc);
  // Python prints each parsed text as hex, one per line.
  std::string out = run_text({"/usr/bin/python3", "-c",
                              "import sys, xml.etree.ElementTree as E\n"
                              "for e in E.parse(sys.argv[1]).getroot(): print((e.text or '').encode('utf-8', "
                              "'surrogatepass').hex())",
                              (t / "names.xml").string()});
  // Split Python's output into lines. print ends each line with a newline, so there is one line
  // per string element.
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // What XML can carry: the non-characters U+FFFE and U+FFFF come back as U+FFFD.
    std::string expected = names[i];
    for (const char* nonchar : {"\xEF\xBF\xBE", "\xEF\xBF\xBF"}) {
      // The search resumes three bytes on, past the three-byte replacement, so it never matches
      // inside what it just wrote.
      for (size_t at = expected.find(nonchar); at != std::string::npos; at = expected.find(nonchar, at + 3))
        expected.replace(at, 3, "\xEF\xBF\xBD");
    }
    // Lowercase hex of the expected bytes, in the form bytes.hex() prints. For example, byte 0xC3
    // gives 12 -> 'c' and 3 -> '3', so "c3".
    std::string hex;
    for (char c : expected) {
      static const char* digits = "0123456789abcdef";
      auto byte = static_cast<unsigned char>(c);
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
    EXPECT_EQ(lines[i], hex) << "name " << i;
  }
}

TEST(Properties, DesktopEntriesOfHostileNamesValidateAndStartOnlyTheirLauncher) {
  if (find_on_path("desktop-file-validate").empty())
    GTEST_SKIP() << "desktop-file-validate is missing (scripts/bootstrap.sh installs it)";
  TempDir t;
  HostileText gen(99);
  // 300 generated names. Those the sanitizer rejects are skipped and get no file.
  for (int i = 0; i < 300; ++i) {
    auto name = sanitize_profile_name(gen.next());
    if (!name) continue;
    DesktopEntryFacts facts;
    facts.title = wrapper_bundle_title(AppKind::ClaudeCli, *name);
    facts.comment = "Profile " + *name;
    // The launcher path carries the hostile name through the bundle name, so the Exec line has to
    // quote it correctly for the comparison at the end to pass.
    facts.launcher = (t.path() / "Wrappers" / "claude-cli" / wrapper_bundle_name(AppKind::ClaudeCli, *name) /
                      "Contents" / "MacOS" / "LumenaryLauncher")
                         .string();
    facts.icon_png = (t.path() / "icon.png").string();
    facts.profile_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    fs::path file = t / ("lumenary-" + std::to_string(i) + ".desktop");
    write_text(file, desktop_entry_text(facts));
    auto validated = run_captured({find_on_path("desktop-file-validate"), file.string()});
    ASSERT_TRUE(validated);
    // The validator's own output goes into the failure message, so a rejected entry shows the
    // reason.
    EXPECT_TRUE(validated->success()) << "name " << i << ": " << validated->out << validated->err;

    // What a desktop reads back: the Name, and an Exec whose words are the launcher alone
    // (field codes such as %f aside).
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) << "name " << i;
    gchar* title = g_key_file_get_string(kf, "Desktop Entry", "Name", nullptr);
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    // Exec must be present to be parsed. A missing Name is compared as the empty string.
    ASSERT_NE(exec, nullptr);
    EXPECT_EQ(std::string(title ? title : ""), facts.title) << "name " << i;
    gint argc = 0;
    gchar** argv = nullptr;
    // GLib's shell-style parser splits Exec into words, undoing its quoting.
    ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
    std::vector<std::string> words;
    for (gint k = 0; k < argc; ++k) {
      std::string w = argv[k];
      // Drops two-character field codes such as %f. "%%" is kept here because it is an escaped
      // percent, not a code.
      if (w.size() == 2 && w[0] == '%' && w[1] != '%') continue;
      // "%%" in an Exec argument stands for one "%".
      std::string unescaped;
      for (size_t c = 0; c < w.size(); ++c) {
        unescaped += w[c];
        // On a doubled percent the second one is skipped. For example, "a%%b" becomes "a%b".
        if (w[c] == '%' && c + 1 < w.size() && w[c + 1] == '%') ++c;
      }
      words.push_back(unescaped);
    }
    // A launcher path with a percent sign is handed to bash, which runs that file and nothing else.
    if (words.size() == 2 && words[0] == "/bin/bash") words.erase(words.begin());
    EXPECT_EQ(words, std::vector<std::string>{facts.launcher}) << "name " << i << ": " << exec;
    // The GLib allocations are freed on every iteration, so they do not pile up over the 300
    // names.
    g_strfreev(argv);
    g_free(exec);
    g_free(title);
    g_key_file_free(kf);
  }
}

}  // namespace
}  // namespace lumenary
