/*
 * Reads a command's JSON arguments into typed values, turning every missing key, wrong type or
 * unparsable value into an ArgError that fail throws with the command and key named. The required
 * getters go through raw, which first checks that the argument set is an object. The optional
 * getters repeat that check themselves and treat an absent key, and except in optional_boolean a
 * JSON null, as no value. Each getter either returns a value or throws, so a command's bind step
 * never works with a half-read argument.
 */
#include "commands/args.h"

namespace lumenary {

// Because this throws instead of returning, every getter can call it in a branch and then carry on
// as if the value were valid.
void ArgReader::fail(std::string_view key, const std::string& reason) const {
  throw ArgError{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                 "`: " + reason};
}

const OJson& ArgReader::raw(std::string_view key) const {
  if (!args_.is_object()) fail(key, invalid_type_error(args_, "a map of arguments"));
  auto it = args_.find(key);
  if (it == args_.end()) {
    // The key is named twice, once in fail's prefix and once here: a missing "id" for
    // launch_profile gives "invalid args `id` for command `launch_profile`: command launch_profile
    // missing required key id".
    fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  }
  return *it;
}

std::string ArgReader::string(std::string_view key) const {
  const OJson& v = raw(key);
  if (!v.is_string()) fail(key, invalid_type_error(v, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> ArgReader::optional_string(std::string_view key) const {
  if (!args_.is_object()) fail(key, invalid_type_error(args_, "a map of arguments"));
  auto it = args_.find(key);
  // A JSON null counts the same as an absent key, so {"prompt": null} yields nullopt rather than a
  // type error.
  if (it == args_.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(key, invalid_type_error(*it, "a string"));
  return it->get<std::string>();
}

bool ArgReader::boolean(std::string_view key) const {
  const OJson& v = raw(key);
  if (!v.is_boolean()) fail(key, invalid_type_error(v, "a boolean"));
  return v.get<bool>();
}

Uuid ArgReader::uuid(std::string_view key) const {
  const OJson& v = raw(key);
  if (!v.is_string()) fail(key, invalid_type_error(v, "a UUID string"));
  // get_ref hands the stored string to the parser by reference; a copy is made only for the error
  // text.
  auto u = Uuid::parse(v.get_ref<const std::string&>());
  if (!u) fail(key, "UUID parsing failed: invalid UUID `" + v.get<std::string>() + "`");
  return *u;
}

AppKind ArgReader::kind(std::string_view key) const {
  // kind_from_json decides which JSON forms a kind may take; its error payload becomes the reason
  // unchanged.
  auto k = kind_from_json(raw(key));
  if (!k) fail(key, k.error().payload());
  return *k;
}

std::optional<AppKind> ArgReader::optional_kind(std::string_view key) const {
  if (!args_.is_object()) fail(key, invalid_type_error(args_, "a map of arguments"));
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::nullopt;
  auto k = kind_from_json(*it);
  if (!k) fail(key, k.error().payload());
  return *k;
}

ProfileColor ArgReader::color(std::string_view key) const {
  auto c = color_from_json(raw(key));
  if (!c) fail(key, c.error().payload());
  return *c;
}

std::vector<Uuid> ArgReader::uuid_list(std::string_view key) const {
  const OJson& v = raw(key);
  if (!v.is_array()) fail(key, invalid_type_error(v, "a sequence"));
  std::vector<Uuid> out;
  // One bad element fails the whole list and no partial list is returned; an empty array gives an
  // empty vector.
  for (const auto& item : v) {
    if (!item.is_string()) fail(key, invalid_type_error(item, "a UUID string"));
    auto u = Uuid::parse(item.get_ref<const std::string&>());
    if (!u) fail(key, "UUID parsing failed: invalid UUID `" + item.get<std::string>() + "`");
    out.push_back(*u);
  }
  return out;
}

std::optional<std::vector<std::string>> ArgReader::optional_string_list(std::string_view key) const {
  if (!args_.is_object()) fail(key, invalid_type_error(args_, "a map of arguments"));
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) fail(key, invalid_type_error(*it, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) fail(key, invalid_type_error(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool ArgReader::optional_boolean(std::string_view key, bool fallback) const {
  if (!args_.is_object()) fail(key, invalid_type_error(args_, "a map of arguments"));
  auto it = args_.find(key);
  // Unlike the other optional getters, null is not treated as absent here: {"recordLaunch": null}
  // is a type error, while a missing key returns fallback.
  if (it == args_.end()) return fallback;
  if (!it->is_boolean()) fail(key, invalid_type_error(*it, "a boolean"));
  return it->get<bool>();
}

}  // namespace lumenary
