// The host's built-in registry of content types: a file's type from its name extension (and, for
// names without a known one, from whether its first bytes read as text), with the chain of types
// it conforms to, most specific first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

struct ContentType {
    std::string id;                 // "public.plain-text"
    std::vector<std::string> tree;  // the id, then each type it conforms to
    bool text = false;              // its bytes are text worth indexing
    bool gzip = false;              // a gzip stream whose inner name says what it holds
    bool sniff = false;             // a gzip stream whose text is decided by its bytes
};

// The type of a regular file called name ("" extension rules: see the registry); folders are
// "public.folder".
ContentType content_type_for_name(std::string_view name);
ContentType folder_type();
// The type of a file whose extension is unknown, decided by its first bytes: plain text when
// they hold no NUL and are valid UTF-8 up to a cut sequence at the end, else "public.data".
ContentType sniffed_type(std::string_view firstBytes);

}  // namespace kestrum
