// The page's files as both front doors serve them: the web view's own scheme and the loopback
// HTTP bridge. Plain file logic, no GTK or HTTP types.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumenary {

// The content-security policy sent with every page resource: everything from the page's own
// origin, inline styles, data: and blob: images, data: fonts, and connections to its own origin
// and, when the build has an update server, to that server's HTTPS origin.
std::string page_content_security_policy(std::string_view update_origin = {});

// Where the built page lives: beside the program in the installed layout
// (<prefix>/bin/lumenary -> <prefix>/share/lumenary/page), else the build tree's copy.
// nullopt when neither holds an index.html.
std::optional<std::filesystem::path> page_root();
std::optional<std::filesystem::path> page_root_for(const std::filesystem::path& program,
                                                   const std::filesystem::path& build_tree_page);

// The media type for a page file, by its extension; application/octet-stream when unknown.
std::string_view page_media_type(const std::filesystem::path& file);

struct PageFile {
  std::string body;
  std::string_view media_type;
};

// Reads the file that a request path such as "/", "/index.html" or "/assets/app.js" names below
// `root`. The path is taken apart segment by segment: empty, "." and ".." segments, back
// slashes, NUL and percent signs are refused, and no symbolic link is followed, so nothing
// outside `root` is ever read. "/" and "" mean "/index.html". nullopt: no such page file.
std::optional<PageFile> read_page_file(const std::filesystem::path& root, std::string_view request_path);

}  // namespace lumenary
