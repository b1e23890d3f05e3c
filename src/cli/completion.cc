// `lumenary completion bash|zsh|fish`: scripts made from the verb table, so a new verb or flag
// completes without touching them. Profile names are read when completing, through
// `lumenary list --names`.
#include <optional>
#include <string>
#include <vector>

#include "store/app_kind.h"
#include "verb_docs.h"

namespace lumenary {

namespace {

std::string_view word_kind_id(WordKind kind) {
  switch (kind) {
    case WordKind::Profile:
      return "profile";
    case WordKind::Kind:
      return "kind";
    case WordKind::Color:
      return "color";
    case WordKind::Shell:
      return "shell";
    case WordKind::Verb:
      return "verb";
    case WordKind::Folder:
      return "folder";
    case WordKind::File:
      return "file";
    case WordKind::Command:
      return "command";
    case WordKind::None:
      break;
  }
  return "none";
}

// Joins the items with single spaces, so {"a", "b"} gives "a b" and an empty list gives "". An
// empty first item adds no leading space, because the separator is added only once `s` already
// holds text.
std::string words(const auto& list) {
  std::string s;
  for (const auto& w : list) {
    if (!s.empty()) s += " ";
    s += std::string(w);
  }
  return s;
}

// Verb names in the order verb_docs() lists them. This word list fills @VERBS@ in all three
// scripts.
std::string verb_names() {
  std::vector<std::string_view> names;
  for (const VerbDoc& verb : verb_docs()) names.push_back(verb.name);
  return words(names);
}

std::string kind_names() {
  std::vector<std::string_view> names;
  for (AppKind k : kAllKinds) names.push_back(kind_id(k));
  return words(names);
}

// Walks the integer values 0 through ProfileColor::Gray. Only colours numbered in that range reach
// the completion list.
std::string colour_names() {
  std::vector<std::string_view> names;
  for (int i = 0; i <= static_cast<int>(ProfileColor::Gray); ++i)
    names.push_back(color_id(static_cast<ProfileColor>(i)));
  return words(names);
}

// With `with_value` true it keeps flags whose `value` text is non-empty, meaning flags that take
// an argument. With false it keeps bare switches. The test `value.empty() != with_value` picks one
// set or the other.
std::string flag_names(const VerbDoc& verb, bool with_value) {
  std::vector<std::string_view> names;
  for (const FlagDoc& flag : verb.flags) {
    if (flag.value.empty() != with_value) names.push_back(flag.name);
  }
  return words(names);
}

// Every flag that takes a value and what the value completes to, over all verbs.
std::vector<std::pair<std::string_view, WordKind>> value_flags() {
  std::vector<std::pair<std::string_view, WordKind>> out;
  for (const VerbDoc& verb : verb_docs()) {
    for (const FlagDoc& flag : verb.flags) {
      if (flag.value.empty()) continue;
      // Each flag name is listed once. What a shared flag completes to comes from the first verb
      // in table order that has it, because the scripts choose by the flag word alone and not by
      // the verb.
      bool seen = false;
      for (const auto& [name, _] : out) seen = seen || name == flag.name;
      if (!seen) out.emplace_back(flag.name, flag.completes);
    }
  }
  return out;
}

// The space-separated form is used as is for fish's `case`, which takes several patterns. filled()
// joins it with "|" for the bash and zsh case patterns.
std::string value_flag_names() {
  std::vector<std::string_view> names;
  for (const auto& [name, _] : value_flags()) names.push_back(name);
  return words(names);
}

// The `case` body shared by bash and zsh: sets `flags` (every flag of the verb) and `what` (what
// the positional word number $n completes to).
std::string posix_verb_cases() {
  std::string s;
  for (const VerbDoc& verb : verb_docs()) {
    s += "    " + std::string(verb.name) + ")\n";
    // Bare switches come first, then the flags that take a value. Both go into one quoted word
    // that the scripts offer when the typed word starts with "-".
    s += "      flags='" + words(std::vector<std::string>{flag_names(verb, false), flag_names(verb, true)}) +
         "'\n";
    s += "      case $n in\n";
    // The arms are numbered from 0 to match `n`, which counts the non-flag words after the verb.
    // When more words have been typed than there are positionals, no arm matches, and `what` stays
    // none so nothing completes.
    for (size_t i = 0; i < verb.positionals.size(); ++i)
      s += "        " + std::to_string(i) + ") what=" + std::string(word_kind_id(verb.positionals[i])) +
           " ;;\n";
    s += "      esac ;;\n";
  }
  return s;
}

// One arm per value flag, keyed by the word before the cursor. When that word is such a flag, the
// cursor word is its value, and the flag alone decides `what` before the verb's own cases run.
std::string posix_value_cases() {
  std::string s;
  for (const auto& [name, kind] : value_flags())
    s += "    " + std::string(name) + ") what=" + std::string(word_kind_id(kind)) + " ;;\n";
  return s;
}

// Words after the verb are scanned up to the cursor. A value flag skips its argument through
// ((i++)), so that argument is not counted as a positional. A "--" sets `what` to command when it
// sits right before the cursor and to file otherwise. Profile names come from running the program
// itself. They are split on newlines so names with spaces stay whole, compared against `plain`
// (the typed word without backslashes or an opening quote), and printed with %q so they come back
// quoted.
std::string bash_script() {
  return R"SH(# bash completion for lumenary: source <(lumenary completion bash)
__lumenary_words() {
  local cur=$1
  shift
  local IFS=$'\n' w
  for w in "$@"; do
    [[ $w == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$w")")
  done
}

_lumenary() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} prog=${COMP_WORDS[0]} what=none flags= i n=0
  # The word as typed, without its quoting, to compare with plain names.
  local plain=${cur//\\/}
  plain=${plain#[\"\']}
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "@VERBS@ --help --version" -- "$cur"))
    return
  fi
  local verb=${COMP_WORDS[1]}
  for ((i = 2; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --)
        if ((i + 1 == COMP_CWORD)); then what=command; else what=file; fi
        break ;;
      @VALUE_FLAGS_ALT@) ((i++)) ;;
      -*) ;;
      *) ((n++)) ;;
    esac
  done
  if [[ $what == none ]]; then
    case ${COMP_WORDS[COMP_CWORD - 1]} in
@VALUE_CASES@    *)
      case $verb in
@VERB_CASES@      esac
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
        return
      fi ;;
    esac
  fi
  case $what in
    verb) COMPREPLY=($(compgen -W "@VERBS@" -- "$cur")) ;;
    kind) COMPREPLY=($(compgen -W "@KINDS@" -- "$cur")) ;;
    color) COMPREPLY=($(compgen -W "@COLOURS@" -- "$cur")) ;;
    shell) COMPREPLY=($(compgen -W "bash zsh fish" -- "$cur")) ;;
    folder) COMPREPLY=($(compgen -d -- "$cur")) ;;
    command) COMPREPLY=($(compgen -c -- "$cur")) ;;
    file) COMPREPLY=($(compgen -f -- "$cur")) ;;
    profile)
      local IFS=$'\n'
      local names=($("$prog" list --names 2>/dev/null))
      __lumenary_words "$plain" "${names[@]}" ;;
  esac
}
complete -F _lumenary lumenary
)SH";
}

// The same logic as the bash script, on zsh's 1-based `words` array, so the verb is words[2] and
// the scan starts at 3. ${=flags} splits the flags string into words. (@f) splits the program's
// output on newlines, and ${names:#} drops empty names. compdef is called only when the completion
// system is loaded, so sourcing the script without it does not fail.
std::string zsh_script() {
  return R"SH(#compdef lumenary
# zsh completion for lumenary: source <(lumenary completion zsh), or save it as _lumenary in $fpath
_lumenary() {
  local prog=${words[1]} cur=${words[CURRENT]} what=none flags= i n=0
  if ((CURRENT == 2)); then
    compadd -- @VERBS@ --help --version
    return
  fi
  local verb=${words[2]}
  for ((i = 3; i < CURRENT; i++)); do
    case ${words[i]} in
      --)
        if ((i + 1 == CURRENT)); then what=command; else what=file; fi
        break ;;
      @VALUE_FLAGS_ALT@) ((i++)) ;;
      -*) ;;
      *) ((n++)) ;;
    esac
  done
  if [[ $what == none ]]; then
    case ${words[CURRENT - 1]} in
@VALUE_CASES@    *)
      case $verb in
@VERB_CASES@      esac
      if [[ $cur == -* ]]; then
        compadd -- ${=flags}
        return
      fi ;;
    esac
  fi
  case $what in
    verb) compadd -- @VERBS@ ;;
    kind) compadd -- @KINDS@ ;;
    color) compadd -- @COLOURS@ ;;
    shell) compadd -- bash zsh fish ;;
    folder) _files -/ ;;
    command) compadd -- ${(k)commands} ;;
    file) _files ;;
    profile)
      local -a names
      names=("${(@f)$("$prog" list --names 2>/dev/null)}")
      compadd -- ${names:#} ;;
  esac
}
if (($+functions[compdef])); then
  compdef _lumenary lumenary
fi
)SH";
}

// Fish sets a verb's whole positional list up front, and the script indexes it with n+1 because
// fish lists start at 1. For example, positionals {Profile, Folder} give "set positions profile
// folder". With one word already typed, n is 1 and index 2 picks folder.
std::string fish_verb_cases() {
  std::string s;
  for (const VerbDoc& verb : verb_docs()) {
    s += "        case " + std::string(verb.name) + "\n";
    s += "            set flags " +
         words(std::vector<std::string>{flag_names(verb, false), flag_names(verb, true)}) + "\n";
    std::vector<std::string_view> kinds;
    for (WordKind k : verb.positionals) kinds.push_back(word_kind_id(k));
    s += "            set positions " + words(kinds) + "\n";
  }
  return s;
}

// These arms sit inside the script's `switch $tokens[-1]`, hence the deeper indentation.
std::string fish_value_cases() {
  std::string s;
  for (const auto& [name, kind] : value_flags())
    s += "            case " + std::string(name) + "\n                set what " +
         std::string(word_kind_id(kind)) + "\n";
  return s;
}

// `commandline -opc` leaves out the word being typed, so $tokens[-1] is the word before the
// cursor. After the scan, a "--" in that last place turns file into command. The `skip` flag does
// the job of bash's i++ for value flags. `complete -f` turns off fish's default file completion,
// so paths come only from the folder and file arms.
std::string fish_script() {
  return R"SH(# fish completion for lumenary: lumenary completion fish | source
function __lumenary_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l prog $tokens[1]
    if test (count $tokens) -eq 1
        printf '%s\n' @VERBS@ --help --version
        return
    end
    set -l verb $tokens[2]
    set -l what none
    set -l flags
    set -l positions
    switch $verb
@VERB_CASES@    end
    set -l n 0
    set -l skip 0
    for t in $tokens[3..-1]
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $t
            case --
                set what file
                break
            case @VALUE_FLAGS@
                set skip 1
            case '-*'
            case '*'
                set n (math $n + 1)
        end
    end
    if test $what = file; and test $tokens[-1] = --
        set what command
    end
    if test $what = none
        switch $tokens[-1]
@VALUE_CASES@            case '*'
                if string match -q -- '-*' $cur
                    printf '%s\n' $flags
                    return
                end
                set -l index (math $n + 1)
                if test $index -le (count $positions)
                    set what $positions[$index]
                end
        end
    end
    switch $what
        case verb
            printf '%s\n' @VERBS@
        case kind
            printf '%s\n' @KINDS@
        case color
            printf '%s\n' @COLOURS@
        case shell
            printf '%s\n' bash zsh fish
        case folder
            __fish_complete_directories $cur
        case command
            complete -C "$cur"
        case file
            __fish_complete_path $cur
        case profile
            $prog list --names 2>/dev/null
    end
end
complete -c lumenary -f -a '(__lumenary_complete)'
)SH";
}

// The search resumes just past the inserted value, so a value that contains the key is not
// expanded again. For example, "a@K@b@K@" with "x" becomes "axb@K@" after the first replacement,
// the next search starts at 2 and finds @K@ at 3, and the result is "axbx".
void replace_all(std::string& text, std::string_view key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
}

std::string filled(std::string text, bool fish) {
  std::string alternatives = value_flag_names();
  // Turns the space-separated names into a case alternation, so "--a --b" becomes "--a|--b" for
  // the bash and zsh pattern @VALUE_FLAGS_ALT@.
  replace_all(alternatives, " ", "|");
  replace_all(text, "@VERB_CASES@", fish ? fish_verb_cases() : posix_verb_cases());
  replace_all(text, "@VALUE_CASES@", fish ? fish_value_cases() : posix_value_cases());
  replace_all(text, "@VALUE_FLAGS_ALT@", alternatives);
  replace_all(text, "@VALUE_FLAGS@", value_flag_names());
  replace_all(text, "@VERBS@", verb_names());
  replace_all(text, "@KINDS@", kind_names());
  replace_all(text, "@COLOURS@", colour_names());
  return text;
}

}  // namespace

// Bash and zsh share the POSIX case bodies, and only fish gets its own. Any other shell name gives
// nullopt. docs_main dereferences the result only for the three names handled here.
std::optional<std::string> completion_script(std::string_view shell) {
  if (shell == "bash") return filled(bash_script(), false);
  if (shell == "zsh") return filled(zsh_script(), false);
  if (shell == "fish") return filled(fish_script(), true);
  return std::nullopt;
}

}  // namespace lumenary
