// The text rules that tie a process table to profiles, and the macOS `ps` reader behind a fake ps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/startup.h"
#include "commands/dispatcher.h"
#include "process/process_table.h"
#include "store/profile.h"
#include "support/core.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::fake_tool;
using testing::recorded_calls;
using testing::TempDir;

TEST(ExtractDataDir, Rules) {
  struct Case {
    std::string command;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/Applications/Claude.app/Contents/MacOS/Claude --user-data-dir=/Users/a/My Data/p1 --flag",
       "/Users/a/My Data/p1"},
      {"x --user-data-dir=\"/tmp/x y\" --a", "/tmp/x y"},
      {"x --user-data-dir='/tmp/z", "/tmp/z"},
      {"x --user-data-dir=   /tmp/lead", "/tmp/lead"},
      {"x --user-data-dir=/tmp/end", "/tmp/end"},
      {"x --user-data-dir=/tmp/trail\t ", "/tmp/trail"},
      {"x --user-data-dir=\"/tmp/q\"\" --b", "/tmp/q"},
      {"x --user-data-dir=/tmp/'mixed\" --b", "/tmp/'mixed"},
      // The first occurrence counts.
      {"x --user-data-dir=/a --user-data-dir=/b", "/a"},
      // An empty quoted value falls through to the environment rules.
      {"x --user-data-dir=\"\" CLAUDE_CONFIG_DIR=/p/claude-home", "/p"},
      {"x --user-data-dir=", std::nullopt},
      // Leading white space goes before the " --" search, so the next argument becomes the value.
      {"x --user-data-dir= --other", "--other"},
      {"node cli CODEX_HOME=/p/q/codex-home PATH=/usr/bin", "/p/q"},
      {"node cli CODEX_HOME=/codex-home", std::nullopt},
      {"node cli CODEX_HOME=/codex-home CLAUDE_CONFIG_DIR=/c/claude-home", "/c"},
      {"claude CLAUDE_CONFIG_DIR=/Users/a/P 2/claude-home HOME=/Users/a", "/Users/a/P 2"},
      // No trimming or unquoting on the environment rules.
      {"claude CLAUDE_CONFIG_DIR= /x/claude-home", " /x"},
      // The Codex app's own CODEX_HOME suffix is not one of the recognised ones.
      {"Codex CODEX_HOME=/p/CodexHome", std::nullopt},
      {"CODEX_HOME=/p/codex-homeX", "/p"},
      {"CLAUDE_CONFIG_DIR=/p/other", std::nullopt},
      {"", std::nullopt},
      {"/usr/bin/python3 script.py", std::nullopt},
      // `ps` prints the environment right after the last argument: an unquoted value ends before
      // the first word shaped like NAME=.
      {"/A/Claude.app/Contents/MacOS/Claude --user-data-dir=/Users/a/P 1 HOME=/Users/a PATH=/usr/bin",
       "/Users/a/P 1"},
      {"x --user-data-dir=/d/p __CF_USER_TEXT_ENCODING=0x1F5:0x0:0x0", "/d/p"},
      {"x --user-data-dir=/d/p _=/bin/x", "/d/p"},
      {"x --user-data-dir=/d/p lower_case2=v", "/d/p"},
      {"x --user-data-dir=/d/a=b c", "/d/a=b c"},      // inside the value, "=" alone ends nothing
      {"x --user-data-dir=/d/p 2X=y", "/d/p 2X=y"},    // not a variable's name
      {"x --user-data-dir=/d/p X-Y=z", "/d/p X-Y=z"},  // nor this
      {"x --user-data-dir=/d/p =z", "/d/p =z"},
      {"x --user-data-dir=\"/d/q X=1\" Y=2", "/d/q X=1"},  // quoted values keep their words
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_data_dir(c.command), c.want) << c.command;
  }
}

// Words joined with NULs, as /proc keeps them.
std::string nul_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out.append(w).push_back('\0');
  return out;
}

ProcessEntry with_words(uint32_t pid, uint32_t ppid, const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
  std::string text;
  for (const auto* list : {&args, &env}) {
    for (const std::string& w : *list) text += (text.empty() ? "" : " ") + w;
  }
  ProcessEntry e(pid, ppid, text);
  e.args = nul_words(args);
  e.env = nul_words(env);
  return e;
}

TEST(ExtractDataDir, WordsAreReadApartFromTheEnvironment) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"last argument", {"/opt/Claude/claude", "--user-data-dir=/d/p"}, {"HOME=/h", "PATH=/usr/bin"}, "/d/p"},
      {"exact word", {"x", "--user-data-dir=/d/my --odd 'dir' ", "--flag"}, {}, "/d/my --odd 'dir' "},
      {"first word counts", {"x", "--user-data-dir=/a", "--user-data-dir=/b"}, {}, "/a"},
      {"empty value falls through", {"x", "--user-data-dir="}, {"CODEX_HOME=/p/codex-home"}, "/p"},
      {"not a word of its own", {"x", "--no-user-data-dir=/a"}, {}, std::nullopt},
      // A program that rewrote its title keeps one word: the text rule on the arguments alone.
      {"rewritten title", {"/opt/Claude/claude --type=renderer --user-data-dir=/d/p --x"}, {"A=1"}, "/d/p"},
      {"codex home", {"node", "/usr/lib/codex"}, {"CODEX_HOME=/p/q/codex-home", "PATH=/b"}, "/p/q"},
      {"trailing slash", {"codex"}, {"CODEX_HOME=/p/q/codex-home/"}, "/p/q"},
      {"suffix must end the value", {"codex"}, {"CODEX_HOME=/p/codex-homeX"}, std::nullopt},
      {"suffix alone", {"codex"}, {"CODEX_HOME=/codex-home"}, std::nullopt},
      {"not our folder", {"codex"}, {"CODEX_HOME=/home/u/.codex"}, std::nullopt},
      {"claude config", {"claude"}, {"CLAUDE_CONFIG_DIR=/Users/a/P 2/claude-home"}, "/Users/a/P 2"},
      {"codex before claude", {"x"}, {"CLAUDE_CONFIG_DIR=/c/claude-home", "CODEX_HOME=/x/codex-home"}, "/x"},
      {"first definition", {"x"}, {"CODEX_HOME=/home/u/.codex", "CODEX_HOME=/x/codex-home"}, std::nullopt},
      {"a name inside another", {"x"}, {"MY_CODEX_HOME=/x/codex-home"}, std::nullopt},
      // Arguments that only look like the environment are not read as it.
      {"variable as an argument", {"env", "CODEX_HOME=/x/codex-home", "codex"}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_data_dir(with_words(1, 0, c.args, c.env)), c.want) << c.name;
  }
}

TEST(ParsePsOutput, LineShapes) {
  struct Case {
    std::string text;
    ProcessTable want;
  };
  const Case cases[] = {
      {"  4711     1 /Applications/Claude.app/Contents/MacOS/Claude --user-data-dir=/Users/a/My Data/p1 "
       "--flag\n",
       {{4711, 1,
         "/Applications/Claude.app/Contents/MacOS/Claude --user-data-dir=/Users/a/My Data/p1 --flag"}}},
      {"\t 5 \t1 cmd\n", {{5, 1, "cmd"}}},
      {"5\t1 cmd\n", {}},  // a tab is not the column separator: the pid text is "5\t1"
      {"\t5 1 cmd\n", {{5, 1, "cmd"}}},
      {"5  \t 1   cmd  \n", {{5, 1, "cmd  "}}},
      {"+7 +8 cmd\n", {{7, 8, "cmd"}}},
      {"++7 1 cmd\n+ 1 cmd\n7 + cmd\n", {}},
      {"-5 1 x\n99999999999 1 x\n5 -1 x\n5 4294967296 x\n", {}},
      {"4294967295 4294967295 max\n", {{4294967295u, 4294967295u, "max"}}},
      {"12 1\n", {}},
      {"12 1 \n", {{12, 1, ""}}},
      {"12\n\n   \nabc 1 x\n1a 1 x\n", {}},
      {"1 0 a\r\n2 1 b\r\n3 1 c", {{1, 0, "a"}, {2, 1, "b"}, {3, 1, "c"}}},
      {"1 0 a\rb\n", {{1, 0, "a\rb"}}},
      {"\xE3\x80\x80 9 1 wide-space\n", {{9, 1, "wide-space"}}},
      {"9 1 env A=1 B=two words\n", {{9, 1, "env A=1 B=two words"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ps_output(c.text), c.want) << c.text;
  }
}

TEST(IsAppProcess, Kinds) {
  struct Case {
    std::string command;
    AppKind kind;
    bool want;
  };
  const Case cases[] = {
      {"/Applications/Claude.app/Contents/MacOS/Claude --user-data-dir=/d", AppKind::Claude, true},
      {"/Applications/Claude.app/Contents/Frameworks/Claude Helper.app/x", AppKind::Claude, true},
      {"/Applications/Claude.app/Contents/Resources/claude-native", AppKind::Claude, true},
      {"/Applications/Claude.app/Contents/Resources/other", AppKind::Claude, false},
      {"/Users/a/Applications/Lumenary/W.app/Contents/MacOS/LumenaryLauncher", AppKind::Claude, true},
      {"/x/FernwickLauncher", AppKind::Codex, true},
      {"/Applications/Codex.app/Contents/MacOS/Codex", AppKind::Codex, true},
      {"/Applications/Codex.app/Contents/MacOS/Codex", AppKind::Claude, false},
      {"/Applications/claude.app/Contents/MacOS/Claude", AppKind::Claude, false},
      {"/Applications/Codex.app/Contents/Resources/codex app-server", AppKind::Codex, true},
      {"claude", AppKind::ClaudeCli, true},
      {"claude --resume", AppKind::ClaudeCli, true},
      {"node /usr/local/lib/node_modules/x/claude PATH=/usr/bin", AppKind::ClaudeCli, true},
      {"/opt/homebrew/bin/claude", AppKind::ClaudeCli, true},
      {"node x claude y", AppKind::ClaudeCli, true},
      {"claude-helper", AppKind::ClaudeCli, false},
      {"/usr/bin/claudex", AppKind::ClaudeCli, false},
      {"Claude", AppKind::ClaudeCli, false},
      {"codex exec", AppKind::CodexCli, true},
      {"/usr/bin/codex", AppKind::CodexCli, true},
      {"claude", AppKind::CodexCli, false},
      {"/Applications/Claude.app/Contents/MacOS/Claude", AppKind::ClaudeCli, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_app_process(c.command, c.kind), c.want) << c.command << " as " << kind_id(c.kind);
  }
}

TEST(DataDirAliases, PrivateVar) {
  struct Case {
    std::string dir;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/private/var/folders/ab/c", {"/private/var/folders/ab/c", "/var/folders/ab/c"}},
      {"/var/folders/ab/c", {"/var/folders/ab/c", "/private/var/folders/ab/c"}},
      {"/private/var/", {"/private/var/", "/var/"}},
      {"/var/", {"/var/", "/private/var/"}},
      {"/private/va", {"/private/va"}},
      {"/var", {"/var"}},
      {"/Users/a/p", {"/Users/a/p"}},
  };
  for (const Case& c : cases) EXPECT_EQ(data_dir_aliases(c.dir), c.want) << c.dir;
}

TEST(KillOrderRank, FirstMarkWins) {
  const std::pair<std::string, int> cases[] = {
      {"/A.app/Contents/MacOS/A", 0},
      {"/A.app/Contents/Frameworks/A Helper.app/Contents/MacOS/A Helper", 0},
      {"/A.app/Contents/Frameworks/A Helper (Renderer)", 1},
      {"/A.app/Contents/Frameworks/chrome_crashpad_handler", 2},
      {"/A.app/Contents/Resources/tool", 3},
      {"claude --resume", 4},
      {"", 4},
  };
  for (const auto& [command, rank] : cases) EXPECT_EQ(kill_order_rank(command), rank) << command;
}

std::vector<uint32_t> pids_of(const ProcessTable& table) {
  std::vector<uint32_t> pids;
  for (const auto& e : table) pids.push_back(e.pid);
  return pids;
}

TEST(FindProfileProcesses, FamiliesFollowOnlyTheSameKind) {
  const std::string app = "/Applications/Claude.app/Contents";
  const ProcessTable table = {
      {1, 0, "launchd"},
      {30, 20,
       app + "/Frameworks/Claude Helper (Renderer) --user-data-dir=/d/p1 --type=renderer"},  // parent absent
      {20, 1, app + "/MacOS/Claude --user-data-dir=/d/p1"},
      {21, 20, app + "/Frameworks/Claude Helper --type=gpu"},      // child of the same kind, no folder
      {22, 21, app + "/Frameworks/Claude Helper --type=utility"},  // grandchild, listed after its parent
      {23, 20, "/bin/zsh -l"},                                     // another kind: not a member
      {24, 23, app + "/Frameworks/Claude Helper --via-shell"},     // not linked through the shell
      {40, 1, app + "/MacOS/Claude --user-data-dir=/d/p2"},
      {41, 40, app + "/Frameworks/Claude Helper --type=gpu"},
      {50, 1, "/var/x/Codex.app/Contents/MacOS/Codex --user-data-dir=/d/p1"},
  };
  EXPECT_EQ(pids_of(find_profile_processes(table, "/d/p1", AppKind::Claude)),
            (std::vector<uint32_t>{30, 20, 21, 22}));
  EXPECT_EQ(pids_of(find_profile_processes(table, "/d/p2", AppKind::Claude)),
            (std::vector<uint32_t>{40, 41}));
  EXPECT_EQ(pids_of(find_profile_processes(table, "/d/p1", AppKind::Codex)), (std::vector<uint32_t>{50}));
  EXPECT_TRUE(find_profile_processes(table, "/d/p3", AppKind::Claude).empty());

  // A child listed before its parent is found on a later pass.
  const ProcessTable reversed = {
      {12, 11, "claude --child"},
      {11, 10, "claude --mid"},
      {10, 1, "claude CLAUDE_CONFIG_DIR=/d/c/claude-home"},
      {13, 10, "/bin/sh -c ls"},
  };
  EXPECT_EQ(pids_of(find_profile_processes(reversed, "/d/c", AppKind::ClaudeCli)),
            (std::vector<uint32_t>{12, 11, 10}));

  // The /private/var alias finds the process for stopping, while the running test stays exact.
  const ProcessTable var_table = {{60, 1, "codex CODEX_HOME=/var/folders/ab/c/codex-home"}};
  EXPECT_EQ(pids_of(find_profile_processes(var_table, "/private/var/folders/ab/c", AppKind::CodexCli)),
            (std::vector<uint32_t>{60}));
  EXPECT_EQ(extract_data_dir(var_table[0].command), "/var/folders/ab/c");
}

// Only the profile's own folder makes a process the profile's: one folder being a prefix of
// another, or "/" being in every command, must not stop another account's app.
TEST(FindProfileProcesses, TheFolderReadFromTheProcessMustBeTheProfiles) {
  const std::string app = "/Applications/Claude.app/Contents";
  const ProcessTable text_table = {
      {10, 1, app + "/MacOS/Claude --user-data-dir=/x/p1 HOME=/Users/a"},
      {11, 10, app + "/Frameworks/Claude Helper --type=gpu"},
      {20, 1, app + "/MacOS/Claude --user-data-dir=/x/p10 HOME=/Users/a"},
      {21, 20, app + "/Frameworks/Claude Helper --type=gpu"},
      {30, 1, "codex CODEX_HOME=/Users/a/.codex PATH=/usr/bin"},
      {31, 1, "codex CODEX_HOME=/x/c/codex-home"},
  };
  EXPECT_EQ(pids_of(find_profile_processes(text_table, "/x/p1", AppKind::Claude)),
            (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ(pids_of(find_profile_processes(text_table, "/x/p10", AppKind::Claude)),
            (std::vector<uint32_t>{20, 21}));
  EXPECT_TRUE(find_profile_processes(text_table, "/", AppKind::CodexCli).empty());
  EXPECT_TRUE(find_profile_processes(text_table, "/x", AppKind::CodexCli).empty());
  EXPECT_EQ(pids_of(find_profile_processes(text_table, "/x/c", AppKind::CodexCli)),
            (std::vector<uint32_t>{31}));

  const ProcessTable word_table = {
      with_words(10, 1, {app + "/MacOS/Claude", "--user-data-dir=/x/p1"}, {"HOME=/h"}),
      with_words(20, 1, {app + "/MacOS/Claude", "--user-data-dir=/x/p10"}, {"HOME=/h"}),
      with_words(30, 1, {"codex"}, {"CODEX_HOME=/home/a/.codex"}),
  };
  EXPECT_EQ(pids_of(find_profile_processes(word_table, "/x/p1", AppKind::Claude)),
            (std::vector<uint32_t>{10}));
  EXPECT_TRUE(find_profile_processes(word_table, "/", AppKind::CodexCli).empty());
  EXPECT_TRUE(find_profile_processes(word_table, "/home/a", AppKind::CodexCli).empty());
}

// Where the arguments are known, the environment never makes a process one of the app's: a shell
// whose OLDPWD ends in a folder named like the tool is a shell.
TEST(IsAppProcess, WordsAreTestedWithoutTheEnvironment) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    AppKind kind;
    bool want;
  };
  const Case cases[] = {
      {"the tool",
       {"/usr/local/bin/claude", "--resume"},
       {"CLAUDE_CONFIG_DIR=/d/claude-home"},
       AppKind::ClaudeCli,
       true},
      {"node running the tool",
       {"node", "/usr/lib/node_modules/x/claude"},
       {"PATH=/b"},
       AppKind::ClaudeCli,
       true},
      {"shell in a folder named claude",
       {"bash"},
       {"OLDPWD=/home/u/src/claude", "PWD=/h"},
       AppKind::ClaudeCli,
       false},
      {"shell started by the tool", {"/bin/bash"}, {"_=/usr/local/bin/claude"}, AppKind::ClaudeCli, false},
      {"codex named only in the environment", {"sleep", "60"}, {"X=codex exec"}, AppKind::CodexCli, false},
      {"bundle named only in the environment",
       {"/bin/zsh"},
       {"OLDPWD=/Applications/Claude.app/Contents/MacOS/Claude"},
       AppKind::Claude,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_app_process(with_words(1, 0, c.args, c.env), c.kind, {}), c.want) << c.name;
  }
  // The `ps` text cannot tell the environment apart: there the whole text counts, as before.
  EXPECT_TRUE(is_app_process(ProcessEntry(1, 0, "node /x/claude PATH=/usr/bin"), AppKind::ClaudeCli, {}));
}

// What a stop signals is the profile's; everything else holding its folder is listed apart and
// never counted: a shell opened with the profile's variable, a helper the tool left behind.
TEST(FindOtherFolderUsers, EverythingHoldingTheFolderThatIsNotTheApp) {
  const ProcessTable table = {
      with_words(10, 1, {"/usr/local/bin/claude"}, {"CLAUDE_CONFIG_DIR=/d/p/claude-home"}),
      with_words(11, 10, {"claude", "--child"}, {"CLAUDE_CONFIG_DIR=/d/p/claude-home"}),
      with_words(12, 1, {"/usr/bin/node", "/srv/mcp-server.js"}, {"CLAUDE_CONFIG_DIR=/d/p/claude-home"}),
      with_words(13, 1, {"bash"},
                 {"OLDPWD=/src/claude", "CLAUDE_CONFIG_DIR=/d/p/claude-home", "TOKEN=secret"}),
      with_words(14, 1, {"/usr/bin/chromium", "--user-data-dir=/d/p"}, {"HOME=/h"}),
      with_words(15, 1, {"bash"}, {"CLAUDE_CONFIG_DIR=/d/other/claude-home"}),
      with_words(16, 1, {"bash"}, {}),
  };
  EXPECT_EQ(pids_of(find_profile_processes(table, "/d/p", AppKind::ClaudeCli)),
            (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ(pids_of(find_other_folder_users(table, "/d/p", AppKind::ClaudeCli)),
            (std::vector<uint32_t>{12, 13, 14}));
  // Nothing of the kind runs: every holder is another's.
  EXPECT_EQ(pids_of(find_other_folder_users(table, "/d/p", AppKind::CodexCli)),
            (std::vector<uint32_t>{10, 11, 12, 13, 14}));
  EXPECT_TRUE(find_other_folder_users(table, "/d/none", AppKind::ClaudeCli).empty());
  // The alias a stop uses is the one this uses.
  const ProcessTable var_table = {{60, 1, "bash CODEX_HOME=/var/folders/ab/c/codex-home"}};
  EXPECT_EQ(pids_of(find_other_folder_users(var_table, "/private/var/folders/ab/c", AppKind::CodexCli)),
            (std::vector<uint32_t>{60}));
}

// A listing shows no environment, which may hold tokens.
TEST(CommandWithoutEnvironment, WordsOrTheTextBeforeTheFirstVariable) {
  struct Case {
    ProcessEntry entry;
    std::string want;
  };
  const Case cases[] = {
      {with_words(1, 0, {"bash", "-c", "read x"}, {"TOKEN=secret", "A=1"}), "bash -c read x"},
      {with_words(1, 0, {"env", "A=1", "bash"}, {"TOKEN=secret"}), "env A=1 bash"},
      {ProcessEntry(1, 0, "/bin/bash -l TOKEN=secret HOME=/h"), "/bin/bash -l"},
      {ProcessEntry(1, 0, "/x/Claude --user-data-dir=/d/p --a=b"), "/x/Claude --user-data-dir=/d/p --a=b"},
      {ProcessEntry(1, 0, "[kworker/0:1]"), "[kworker/0:1]"},
      {ProcessEntry(1, 0, ""), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(command_without_environment(c.entry), c.want) << c.entry.command;
}

// A located Linux app adds its install folder, its program or its AppImage mount to the rules;
// helpers of the same program join through their parents.
TEST(FindProfileProcesses, LinuxAppsByInstallFolderProgramAndMount) {
  const AppIdentity installed{{"/usr/lib/claude-desktop/"}, {"/usr/bin/claude-desktop"}, {}};
  const std::string exe = "/usr/lib/claude-desktop/claude-desktop";
  const ProcessTable table = {
      with_words(20, 1, {exe, "--user-data-dir=/d/p"}, {"PATH=/usr/bin"}),
      with_words(21, 20, {exe, "--type=zygote"}),
      with_words(22, 21, {exe + " --type=renderer --lang=en"}),  // a rewritten title
      with_words(23, 20, {exe, "--type=gpu-process"}),
      with_words(24, 20, {exe, "--type=utility"}),
      // A shell started by the app, its environment naming the install folder: not the app's.
      with_words(25, 20, {"/bin/bash"}, {"OLDPWD=/usr/lib/claude-desktop/", "PATH=/usr/lib/claude-desktop/"}),
      with_words(26, 25, {exe, "--type=renderer"}),  // linked only through that shell
      with_words(30, 1, {"/usr/lib/claude-desktop-beta/x", "--user-data-dir=/d/p"}),
      with_words(31, 1, {"/usr/bin/python3", "/usr/bin/claude-desktop-tool", "--user-data-dir=/d/p"}),
      with_words(32, 1, {"/bin/sh", "/usr/bin/claude-desktop", "--user-data-dir=/d/p"}),
      with_words(33, 1, {"vim", "--cmd", "/usr/bin/claude-desktop", "--user-data-dir=/d/p"}),
  };
  EXPECT_EQ(pids_of(find_profile_processes(table, "/d/p", AppKind::Claude, installed)),
            (std::vector<uint32_t>{20, 21, 22, 23, 24, 32}));
  EXPECT_TRUE(find_profile_processes(table, "/d/p", AppKind::Claude).empty());
  EXPECT_TRUE(find_profile_processes(table, "/d/p", AppKind::ClaudeCli, installed).empty());

  // Where the program sits in a shared folder, only the program itself counts: not a shell or
  // another program from that folder.
  const AppIdentity shared{{}, {"/usr/bin/claude-desktop"}, {}};
  const ProcessTable shared_table = {
      with_words(40, 1, {"/usr/bin/claude-desktop", "--user-data-dir=/d/s"}),
      with_words(41, 40, {"/usr/bin/bash", "-c", "x"}),
      with_words(42, 40, {"/usr/bin/claude-desktop", "--type=renderer"}),
      with_words(43, 1, {"/usr/bin/claude-desktop-beta", "--user-data-dir=/d/s"}),
  };
  EXPECT_EQ(pids_of(find_profile_processes(shared_table, "/d/s", AppKind::Claude, shared)),
            (std::vector<uint32_t>{40, 42}));

  // An AppImage: the runtime process and everything run from its mount.
  const AppIdentity image{{}, {"/home/u/Applications/Claude-1.0.AppImage"}, {"/.mount_Claude"}};
  const ProcessTable image_table = {
      with_words(50, 1, {"/home/u/Applications/Claude-1.0.AppImage", "--user-data-dir=/d/i"}),
      with_words(51, 50, {"/tmp/.mount_ClaudeAb12Cd/claude", "--user-data-dir=/d/i"}),
      with_words(52, 51, {"/tmp/.mount_ClaudeAb12Cd/claude", "--type=renderer"}),
      with_words(53, 1, {"/tmp/.mount_CodexXyZ123/codex", "--user-data-dir=/d/i"}),
  };
  EXPECT_EQ(pids_of(find_profile_processes(image_table, "/d/i", AppKind::Claude, image)),
            (std::vector<uint32_t>{50, 51, 52}));

  // The text form (no words): the same marks, searched in the whole text.
  const ProcessTable text_table = {
      {60, 1, "/usr/bin/claude-desktop --user-data-dir=/d/t HOME=/h"},
      {61, 60, "/usr/bin/claude-desktop-beta --type=gpu"},
      {62, 60, "/bin/sh /usr/bin/claude-desktop --type=gpu"},
  };
  EXPECT_EQ(pids_of(find_profile_processes(text_table, "/d/t", AppKind::Claude, shared)),
            (std::vector<uint32_t>{60, 62}));
}

class FakePs : public ::testing::Test {
 protected:
  void SetUp() override {
    invalidate_process_snapshot();
    set_process_snapshot_clock([this] { return now; });
  }
  void TearDown() override {
    set_process_snapshot_clock({});
    invalidate_process_snapshot();
  }
  Platform mac_with_ps(const std::string& out, int exit_code = 0) {
    Platform p = Platform::macos();
    p.tools.ps = fake_tool(dir.path(), "ps", log, out, exit_code).string();
    return p;
  }
  // The snapshot's clock: it moves only when a test moves it.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  TempDir dir;
  std::filesystem::path log = dir / "ps.log";
};

TEST_F(FakePs, ExactArgumentsAndCraftedOutput) {
  const std::string out =
      "    1     0 /sbin/launchd\n"
      "\t  77 +1 /Applications/Claude.app/Contents/MacOS/Claude --user-data-dir=/Users/a/P 1 --x\n"
      "4294967296 1 too big\n"
      "78 4294967296 too big\n"
      "79 1\n"
      "80 1 \n"
      "81 77 claude \xFF\xFE CLAUDE_CONFIG_DIR=/Users/a/Q/claude-home\n";
  const ProcessTable table = read_process_table(mac_with_ps(out));
  const ProcessTable want = {
      {1, 0, "/sbin/launchd"},
      {77, 1, "/Applications/Claude.app/Contents/MacOS/Claude --user-data-dir=/Users/a/P 1 --x"},
      {80, 1, ""},
      {81, 77, "claude \xEF\xBF\xBD\xEF\xBF\xBD CLAUDE_CONFIG_DIR=/Users/a/Q/claude-home"},
  };
  EXPECT_EQ(table, want);
  EXPECT_EQ(recorded_calls(log),
            (std::vector<std::vector<std::string>>{{"eww", "-axo", "pid=,ppid=,command="}}));
}

TEST_F(FakePs, FailuresGiveAnEmptyTable) {
  EXPECT_TRUE(read_process_table(mac_with_ps("1 0 launchd\n", 1)).empty());
  Platform missing = Platform::macos();
  missing.tools.ps = (dir / "no-such-ps").string();
  EXPECT_TRUE(read_process_table(missing).empty());
  EXPECT_TRUE(list_running_instances(missing).empty());
}

// Readers that find the table stale while another refills it wait for that refill instead of
// each running their own.
TEST_F(FakePs, ConcurrentReadersShareOneRefill) {
  const std::filesystem::path gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  Platform p = Platform::macos();
  p.tools.ps = testing::write_script(dir / "ps", testing::record_call(log) + "read -r _ < \"" +
                                                     gate.string() + "\"\necho '10 1 /bin/zsh'\n")
                   .string();
  constexpr int kReaders = 4;
  std::atomic<int> entered{0};
  std::vector<ProcessSnapshot> got(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      ++entered;
      got[static_cast<size_t>(i)] = process_snapshot(p);
    });
  }
  const bool waiting =
      testing::wait_until([&] { return entered == kReaders && !recorded_calls(log).empty(); });
  {
    std::ofstream open_gate(gate);  // every reader of the FIFO sees the line or its end
    open_gate << "go\n";
  }
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(recorded_calls(log).size(), 1u);
  for (const ProcessSnapshot& table : got) {
    ASSERT_TRUE(table);
    EXPECT_EQ(table, got.front());
    EXPECT_EQ(*table, (ProcessTable{{10, 1, "/bin/zsh"}}));
  }
}

// While one reader refills a table just past its life, the others are answered from it at once;
// a table gone (invalidated) or older than a second makes them wait for the new one.
TEST_F(FakePs, ReadersTakeARecentTableWhileAnotherRefills) {
  const std::filesystem::path gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  Platform gated = Platform::macos();
  gated.tools.ps = testing::write_script(dir / "gated-ps", testing::record_call(log) + "read -r _ < \"" +
                                                               gate.string() + "\"\necho \"$$ 1 /bin/zsh\"\n")
                       .string();
  // Opens the gate for the waiting refill; without a reader (the refill already gave up) there is
  // nothing to open, and a plain open would block for good.
  auto open_gate = [&](const std::atomic<bool>& refill_over) {
    int fd = -1;
    testing::wait_until([&] {
      fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0 || refill_over.load();
    });
    if (fd < 0) return;
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  };
  const ProcessSnapshot first = process_snapshot(mac_with_ps("10 1 /bin/zsh\n"));
  ASSERT_EQ(first->size(), 1u);

  struct Case {
    std::chrono::milliseconds age;
    bool invalidated;
    bool answered_at_once;
  };
  for (const Case& c :
       {Case{std::chrono::milliseconds(300), false, true}, Case{std::chrono::milliseconds(999), false, true},
        Case{std::chrono::milliseconds(1000), false, false},
        Case{std::chrono::milliseconds(300), true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.age.count() << " ms, invalidated " << c.invalidated);
    // The table from before (the first, then each case's refill) ages; one reader's refill waits.
    now += c.age;
    if (c.invalidated) invalidate_process_snapshot();
    const size_t calls = recorded_calls(log).size();
    ProcessSnapshot refilled;
    std::atomic<bool> refill_over{false};
    std::thread refiller([&] {
      refilled = process_snapshot(gated);
      refill_over = true;
    });
    const bool refilling = testing::wait_until([&] { return recorded_calls(log).size() == calls + 1; });
    std::atomic<bool> done{false};
    ProcessSnapshot other;
    std::thread reader([&] {
      other = process_snapshot(gated);
      done = true;
    });
    const bool answered = c.answered_at_once ? testing::wait_until([&] { return done.load(); }) : false;
    open_gate(refill_over);
    refiller.join();
    reader.join();
    ASSERT_TRUE(refilling);
    ASSERT_TRUE(refilled);
    if (c.answered_at_once) {
      EXPECT_TRUE(answered);
      EXPECT_NE(other, refilled);
    } else {
      EXPECT_EQ(other, refilled);
    }
    EXPECT_EQ(recorded_calls(log).size(), calls + 1);
  }
}

TEST_F(FakePs, SnapshotCachesAndInstancesKeepTableOrder) {
  const Platform p = mac_with_ps(
      "10 1 /A/Claude.app/Contents/MacOS/Claude --user-data-dir=/d/one\n"
      "11 10 /A/Claude.app/Contents/Frameworks/Claude Helper --user-data-dir=/d/one\n"
      "12 1 codex CODEX_HOME=/d/two/codex-home\n"
      "13 1 /bin/zsh\n");
  const auto instances = list_running_instances(p);
  const auto dirs = running_data_dirs(p);

  ASSERT_EQ(instances.size(), 3u);
  EXPECT_EQ(running_instance_json(instances[0]).dump(), R"({"pid":10,"dataDir":"/d/one"})");
  EXPECT_EQ(instances[1].pid, 11u);
  EXPECT_EQ(instances[2].data_dir, "/d/two");
  EXPECT_EQ(dirs, (std::set<std::string>{"/d/one", "/d/two"}));
  EXPECT_EQ(recorded_calls(log).size(), 1u);  // both answered from one ps run

  // Reused up to the end of its life (250 ms), read again from then on.
  now += std::chrono::milliseconds(249);
  EXPECT_EQ(process_snapshot(p)->size(), 4u);
  EXPECT_EQ(recorded_calls(log).size(), 1u);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(process_snapshot(p)->size(), 4u);
  EXPECT_EQ(recorded_calls(log).size(), 2u);
  // A clock that goes back never makes the table older.
  now -= std::chrono::seconds(5);
  EXPECT_EQ(process_snapshot(p)->size(), 4u);
  EXPECT_EQ(recorded_calls(log).size(), 2u);

  invalidate_process_snapshot();
  EXPECT_EQ(process_snapshot(p)->size(), 4u);
  EXPECT_EQ(recorded_calls(log).size(), 3u);
}

}  // namespace
}  // namespace lumenary

namespace lumenary {
namespace {

// A desktop app started the way the wrappers start it has its data folder as the last argument,
// so `ps` prints the environment right after it; the profile still shows as running.
TEST_F(FakePs, ListProfilesShowsADesktopProfileWhoseFolderIsTheLastArgument) {
  testing::TestCore core(Platform::macos(), {.home = "", .data = std::nullopt});
  const fs::path root = core.home() / "Library" / "Application Support" / "Lumenary";
  const std::string data = (root / "Profiles" / "w").string();
  testing::write_one_profile(root / "profiles.json", AppKind::Claude, "Work", data);
  core.platform =
      mac_with_ps("  77     1 /Applications/Claude.app/Contents/MacOS/Claude --user-data-dir=" + data +
                  " HOME=" + core.home().string() + " PATH=/usr/bin:/bin\n");
  core.start();
  Reply reply = core.call("list_profiles");
  ASSERT_EQ(reply.status, Reply::Status::Ok) << reply.body();
  ASSERT_EQ(reply.value.size(), 1u) << reply.body();
  EXPECT_EQ(reply.value[0]["isRunning"], true) << reply.body();
  reply = core.call("list_running_instances");
  EXPECT_EQ(reply.body(), R"([{"pid":77,"dataDir":")" + data + R"("}])");
}

}  // namespace
}  // namespace lumenary
