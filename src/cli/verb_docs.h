// What each verb takes and does: the one source of `lumenary help`, the manual page and the
// completion scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenary {

// What a word completes to.
enum class WordKind { None, Profile, Kind, Color, Shell, Verb, Folder, File, Command };

struct FlagDoc {
  std::string_view name;   // "--kind"
  std::string_view value;  // "K", or empty for a switch
  WordKind completes = WordKind::None;
  std::string_view help;
  bool hidden = false;  // for the completion scripts, left out of the help
};

struct VerbDoc {
  std::string_view name;
  std::string_view synopsis;  // the words after the verb
  std::string_view summary;   // one line
  std::string_view details;   // a paragraph or empty
  std::vector<WordKind> positionals;
  std::vector<FlagDoc> flags;
};

// In the order the help lists them.
const std::vector<VerbDoc>& verb_docs();
const VerbDoc* find_verb_doc(std::string_view name);

// `lumenary help`: the synopsis of every verb.
std::string overview_text(std::string_view version);
// `lumenary help VERB`.
std::string verb_help_text(const VerbDoc& verb);
// lumenary(1) in roff.
std::string manual_page(std::string_view version);
// The completion script for "bash", "zsh" or "fish"; nullopt for another shell.
std::optional<std::string> completion_script(std::string_view shell);

}  // namespace lumenary
