/*
 * Holds the table of every verb's synopsis, summary, details, positional word kinds and flags, and
 * renders it three ways: the `lumenary help` overview, one verb's help, and the roff manual page.
 * make_docs builds the table once, verb_docs keeps it in a function-local static, and
 * find_verb_doc looks verbs up in it by exact name. Hidden flags are in the table, but the verb
 * help and the manual page both skip them. roff escapes every piece of table text before it goes
 * into the page, while the page's fixed sections carry their escapes written by hand.
 */
#include "verb_docs.h"

#include <algorithm>

namespace lumenary {

namespace {

// Shared details paragraph for the verbs whose only explanation is how NAME is matched; a
// constexpr string_view over a literal, so every VerbDoc holding it points at the same static
// text.
constexpr std::string_view kNameArgs =
    "NAME is a profile's id, its name (letter case and Unicode forms do not matter) or the start of "
    "either that fits exactly one profile; --kind narrows the search.";

// Flags used by many verbs; each verb's flags vector holds its own copy of these FlagDocs, whose
// string_views still point at static literals.
const FlagDoc kKindFlag{"--kind", "K", WordKind::Kind, "only profiles of kind K"};
const FlagDoc kJsonFlag{"--json", "", WordKind::None, "print the result as JSON"};

// Fields follow VerbDoc's order: name, synopsis, summary, details, positional word kinds, flags;
// FlagDoc braces are name, value, completes, help and an optional hidden. The positionals vector
// is also the upper bound parse_verb_args puts on positional words, so `new` takes at most two and
// `list` none. The vector's order is the order of the help overview and the manual page.
std::vector<VerbDoc> make_docs() {
  using W = WordKind;
  // The --names flag of list is the one entry marked hidden: it parses but stays out of help and
  // the manual. call and serve are documented here, though run_verb returns before looking them
  // up.
  return {
      {"list",
       "[--kind K] [--json]",
       "List the profiles",
       "One line per profile: name, kind, running or stopped, last launch and data folder.",
       {},
       {kKindFlag, kJsonFlag, {"--names", "", W::None, "print only the names, one a line", true}}},
      {"new",
       "KIND NAME [--color C] [--import] [--json]",
       "Create a profile",
       "KIND is claude, claude-cli, codex or codex-cli. --import copies the kind's default data into the "
       "new profile.",
       {W::Kind, W::None},
       {{"--color", "C", W::Color, "its colour: orange, blue, green, purple or gray"},
        {"--import", "", W::None, "start from a copy of the kind's default data"},
        kJsonFlag}},
      {"rename",
       "NAME NEW [--kind K] [--json]",
       "Rename a profile",
       kNameArgs,
       {W::Profile, W::None},
       {kKindFlag, kJsonFlag}},
      {"color",
       "NAME C [--kind K] [--json]",
       "Change a profile's colour",
       kNameArgs,
       {W::Profile, W::Color},
       {kKindFlag, kJsonFlag}},
      {"delete",
       "NAME [--wipe] [--yes] [--kind K] [--json]",
       "Delete a profile",
       "Asks for confirmation on a terminal; elsewhere --yes is required. --wipe removes its data folder "
       "too.",
       {W::Profile},
       {{"--wipe", "", W::None, "remove the data folder too"},
        {"--yes", "", W::None, "do not ask"},
        kKindFlag,
        kJsonFlag}},
      {"launch",
       "NAME [--dir D] [--kind K] [--json]",
       "Start a profile's app or tool",
       "A command-line tool opens in a new terminal window, in folder D when given.",
       {W::Profile},
       {{"--dir", "D", W::Folder, "the folder to start in"}, kKindFlag, kJsonFlag}},
      {"stop",
       "NAME [--kind K] [--json]",
       "Stop a running profile",
       kNameArgs,
       {W::Profile},
       {kKindFlag, kJsonFlag}},
      {"restart",
       "NAME [--dir D] [--kind K] [--json]",
       "Stop a profile and start it again",
       kNameArgs,
       {W::Profile},
       {{"--dir", "D", W::Folder, "the folder to start in"}, kKindFlag, kJsonFlag}},
      {"size",
       "[NAME] [--kind K] [--json]",
       "Show the size of data folders",
       "Without NAME, every profile's. The purgeable part is the caches purge removes.",
       {W::Profile},
       {kKindFlag, kJsonFlag}},
      {"purge",
       "NAME|--all [--kind K] [--json]",
       "Remove the caches of a profile or of all",
       "Running profiles are left alone.",
       {W::Profile},
       {{"--all", "", W::None, "every profile's caches"}, kKindFlag, kJsonFlag}},
      {"reset-login",
       "NAME [--kind K] [--json]",
       "Sign a profile out",
       "Stops the profile and moves its data folder to a backup, leaving an empty one.",
       {W::Profile},
       {kKindFlag, kJsonFlag}},
      {"wrapper",
       "NAME [--kind K] [--json]",
       "Write the profile's launcher app and print its path",
       kNameArgs,
       {W::Profile},
       {kKindFlag, kJsonFlag}},
      {"export",
       "NAME PATH [--no-data] [--kind K] [--json]",
       "Write a profile to an archive",
       "PATH is the archive file to write. The data folder goes in without its caches; --no-data stores "
       "only the name, kind and colour.",
       {W::Profile, W::File},
       {{"--no-data", "", W::None, "leave the data folder out"}, kKindFlag, kJsonFlag}},
      {"import",
       "PATH [--json]",
       "Make a new profile from an archive",
       "A name already taken gets a number after it, as in \"Work (2)\".",
       {W::File},
       {kJsonFlag}},
      {"backups",
       "NAME [--kind K] [--json]",
       "List a profile's sign-in backups",
       "One line per backup, newest first: its name, date and size. reset-login makes them.",
       {W::Profile},
       {kKindFlag, kJsonFlag}},
      {"restore",
       "NAME BACKUP [--kind K] [--json]",
       "Put a sign-in backup back",
       "BACKUP is a name `backups` lists. The profile must be stopped; its current data becomes a "
       "backup in turn.",
       {W::Profile, W::None},
       {kKindFlag, kJsonFlag}},
      {"storage",
       "[--json]",
       "Show the disk space profiles and backups take",
       "Each profile's data and purgeable caches, the sign-in backups, and the total.",
       {},
       {kJsonFlag}},
      {"apps", "[--json]", "List the official apps and tools found on this computer", "", {}, {kJsonFlag}},
      {"exec",
       "[NAME] [--kind K] [-- CMD ARGS...]",
       "Become the profile's tool in this terminal",
       "Runs CMD (default: the profile's own tool) in place of lumenary with the profile's isolation and "
       "LUMENARY_PROFILE set; its exit status and signals are the tool's own. Counts as a launch. Without "
       "NAME the nearest .lumenary-profile in this folder or its parents chooses the profile.",
       {W::Profile},
       {kKindFlag}},
      {"shell",
       "[NAME] [--kind K]",
       "Start $SHELL inside a profile",
       "The same environment as exec; leaving the shell leaves the profile. Without NAME the nearest "
       ".lumenary-profile chooses.",
       {W::Profile},
       {kKindFlag}},
      {"env",
       "NAME [--shell bash|zsh|fish] [--unset] [--kind K]",
       "Print the profile's variables for eval",
       "For example: eval \"$(lumenary env Work)\". --unset prints the lines that remove them again.",
       {W::Profile},
       {{"--shell", "S", W::Shell, "the syntax: bash, zsh or fish (default: from $SHELL)"},
        {"--unset", "", W::None, "print the lines that unset the variables"},
        kKindFlag}},
      {"current",
       "[--json]",
       "Print the profile this environment belongs to",
       "Read from LUMENARY_PROFILE or the isolation variables. Prints nothing and exits 1 outside a "
       "profile.",
       {},
       {kJsonFlag}},
      {"bind",
       "NAME [--kind K]",
       "Tie this folder to a profile",
       "Writes .lumenary-profile here; exec and shell without NAME use the nearest one.",
       {W::Profile},
       {kKindFlag}},
      {"help", "[VERB]", "Show help", "", {W::Verb}, {}},
      {"completion",
       "bash|zsh|fish",
       "Print the shell completion script",
       "For example: source <(lumenary completion bash).",
       {W::Shell},
       {}},
      {"call",
       "COMMAND [JSON_ARGS]",
       "Run one command and print its JSON result",
       "JSON_ARGS is one JSON object (default {}). Exit status 0 on success, 1 on a command error (its text "
       "on standard output), 2 for an unknown command or unreadable arguments, 3 when start-up failed. "
       "Events go to standard error as `event NAME PAYLOAD` lines.",
       {W::Command, W::None},
       {}},
      {"serve",
       "[--port N]",
       "Serve the page and the commands on 127.0.0.1",
       "Prints the address with its token and runs until SIGINT or SIGTERM.",
       {},
       {{"--port", "N", W::None, "the port (default: one the system picks)"}}},
  };
}

// A flag as shown in help columns: the name, plus a space and the value word when it takes one, so
// --kind gives "--kind K" and --json stays "--json".
std::string flag_words(const FlagDoc& flag) {
  std::string s(flag.name);
  if (!flag.value.empty()) s += " " + std::string(flag.value);
  return s;
}

// Roff text: a leading dot or quote would start a request, a backslash an escape.
std::string roff(std::string_view text) {
  std::string out;
  // Each backslash becomes \e, roff's printable backslash, and each hyphen becomes \-, so "--kind"
  // comes out as "\-\-kind" and option names render as minus signs rather than hyphens.
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // Only the start of the piece is checked; \& is a zero-width character that moves a leading dot
  // or quote off the start of the line, where roff would read it as a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

// Built on first call and kept until the program ends, so the pointers that find_verb_doc and
// parse_verb_args keep into it stay valid.
const std::vector<VerbDoc>& verb_docs() {
  static const std::vector<VerbDoc> docs = make_docs();
  return docs;
}

// Linear scan with an exact, case-sensitive match; an unknown name gives nullptr, which run_verb
// and verb_help turn into a usage error.
const VerbDoc* find_verb_doc(std::string_view name) {
  for (const VerbDoc& verb : verb_docs()) {
    if (verb.name == name) return &verb;
  }
  return nullptr;
}

std::string overview_text(std::string_view version) {
  std::string s =
      "Lumenary " + std::string(version) + ": several accounts of the same AI client, side by side\n\n";
  s += "Usage: lumenary                 open the window\n";
  s += "       lumenary VERB [ARGS...]\n\nVerbs:\n";
  size_t width = 0;
  // The width is the longest verb name; reset-login, at 11 characters, sets it, so list is
  // followed by 11 - 4 + 2 = 9 spaces and every summary starts in the same column.
  for (const VerbDoc& verb : verb_docs()) width = std::max(width, verb.name.size());
  for (const VerbDoc& verb : verb_docs()) {
    s += "  " + std::string(verb.name) + std::string(width - verb.name.size() + 2, ' ') +
         std::string(verb.summary) + "\n";
  }
  s += "\nlumenary help VERB shows a verb's arguments; lumenary --version the version.\n";
  return s;
}

std::string verb_help_text(const VerbDoc& verb) {
  std::string s = "Usage: lumenary " + std::string(verb.name) + " " + std::string(verb.synopsis) + "\n\n" +
                  std::string(verb.summary) + ".\n";
  if (!verb.details.empty()) s += std::string(verb.details) + "\n";
  // any records whether the Options heading has been written, so a verb with no visible flags,
  // such as help, gets no heading.
  bool any = false;
  size_t width = 0;
  // The width counts only visible flags: for list, "--kind K" (8) and "--json" (6) give 8 while
  // the hidden --names is ignored, so "--json" is followed by 4 spaces.
  for (const FlagDoc& flag : verb.flags) {
    if (!flag.hidden) width = std::max(width, flag_words(flag).size());
  }
  for (const FlagDoc& flag : verb.flags) {
    if (flag.hidden) continue;
    if (!any) s += "\nOptions:\n";
    any = true;
    std::string words = flag_words(flag);
    s += "  " + words + std::string(width - words.size() + 2, ' ') + std::string(flag.help) + "\n";
  }
  return s;
}

std::string manual_page(std::string_view version) {
  // .TH takes the title, the section, an empty date, the source and the manual's title.
  std::string s = ".TH LUMENARY 1 \"\" \"lumenary " + std::string(version) + "\" \"User Commands\"\n";
  // The fixed lines do not pass through roff(), so their \- escapes, including the one in
  // .lumenary\-profile below, are written by hand.
  s += ".SH NAME\nlumenary \\- several accounts of the same AI client, side by side\n";
  s += ".SH SYNOPSIS\n.B lumenary\n.br\n.B lumenary\n.I VERB\n[\\fIARGS\\fR...]\n";
  s += ".SH DESCRIPTION\n"
       "Lumenary keeps profiles of the official Claude and Codex apps and command-line tools, each with "
       "a private data folder, and starts them isolated in it. Without arguments it opens the window.\n";
  s += ".SH VERBS\n";
  for (const VerbDoc& verb : verb_docs()) {
    // .TP makes a tagged paragraph: the .B line is the tag, and the summary and details form its
    // body.
    s +=
        ".TP\n.B lumenary " + roff(verb.name) + " " + roff(verb.synopsis) + "\n" + roff(verb.summary) + ".\n";
    if (!verb.details.empty()) s += roff(verb.details) + "\n";
    for (const FlagDoc& flag : verb.flags) {
      if (flag.hidden) continue;
      // Each visible flag is a nested tagged paragraph between .RS and .RE, indented under its
      // verb.
      s += ".RS\n.TP\n.B " + roff(flag_words(flag)) + "\n" + roff(flag.help) + "\n.RE\n";
    }
  }
  s += ".SH EXIT STATUS\n0 on success, 1 when a command failed, 2 for a usage error or a NAME that fits no "
       "profile or several; exec passes the tool's own status on.\n";
  s += ".SH ENVIRONMENT\n.TP\n.B LUMENARY_PROFILE\nthe id of the profile exec and shell run in.\n"
       ".TP\n.B NO_COLOR\nturns colours off.\n";
  s += ".SH FILES\n.TP\n.B .lumenary\\-profile\nthe profile id bind writes into a folder.\n";
  return s;
}

}  // namespace lumenary
