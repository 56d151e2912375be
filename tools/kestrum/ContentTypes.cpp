// The registry table. Extensions are compared in ASCII lower case; ".gz" names a gzip stream
// and the type of what it holds follows from the name without ".gz" (man pages "ls.1.gz").
#include "ContentTypes.h"

#include <algorithm>
#include <cstring>

#include "Output.h"

namespace kestrum {

namespace {

// Gives a file its content type from the last extension of its name, or from its first bytes when
// the name tells nothing. content_type_for_name looks the lowered extension up in the constant
// table and has make build the chain of types from the row; sniffed_type ends in the same make, so
// both routes give chains of one shape. An empty id is the signal that the name was not enough. No
// state is kept between calls.
struct Row {
    const char *extension;
    const char *id;
    const char *parent;  // the next type up, below "public.text" or "public.data"
    bool text;
};

// Text types conform to "public.text"; the rest to "public.data".
const Row kRows[] = {
    {"txt", "public.plain-text", nullptr, true},
    {"text", "public.plain-text", nullptr, true},
    {"md", "net.daringfireball.markdown", "public.plain-text", true},
    {"rst", "public.plain-text", nullptr, true},
    {"csv", "public.comma-separated-values-text", "public.plain-text", true},
    {"tsv", "public.tab-separated-values-text", "public.plain-text", true},
    {"log", "public.log", "public.plain-text", true},
    {"html", "public.html", nullptr, true},
    {"htm", "public.html", nullptr, true},
    {"xml", "public.xml", nullptr, true},
    {"json", "public.json", nullptr, true},
    {"c", "public.c-source", "public.source-code", true},
    {"h", "public.c-header", "public.source-code", true},
    {"cc", "public.c-plus-plus-source", "public.source-code", true},
    {"cpp", "public.c-plus-plus-source", "public.source-code", true},
    {"hpp", "public.c-plus-plus-header", "public.source-code", true},
    {"py", "public.python-script", "public.script", true},
    {"sh", "public.shell-script", "public.script", true},
    {"pl", "public.perl-script", "public.script", true},
    {"rb", "public.ruby-script", "public.script", true},
    {"js", "com.netscape.javascript-source", "public.script", true},
    {"conf", "public.plain-text", nullptr, true},
    {"cfg", "public.plain-text", nullptr, true},
    {"ini", "public.plain-text", nullptr, true},
    {"pdf", "com.adobe.pdf", nullptr, false},
    {"png", "public.png", "public.image", false},
    {"jpg", "public.jpeg", "public.image", false},
    {"jpeg", "public.jpeg", "public.image", false},
    {"gif", "com.compuserve.gif", "public.image", false},
    {"zip", "public.zip-archive", "public.archive", false},
    {"tar", "public.tar-archive", "public.archive", false},
    {"bin", "public.data", nullptr, false},
    {"so", "public.data", nullptr, false},
    {"o", "public.data", nullptr, false},
};

// Empty when there is no dot, when the only dot leads the name (".profile") or when the last one
// ends it ("notes."). Only the last extension counts: "a.tar.GZ" gives "gz".
std::string lower_extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    std::string e(name.substr(dot + 1));
    std::transform(e.begin(), e.end(), e.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return e;
}

ContentType make(const char *id, const char *parent, bool text) {
    ContentType t;
    t.id = id;
    t.text = text;
    t.tree.push_back(id);
    // For "png" the chain is public.png, public.image, public.data, public.item, public.content; a
    // null parent adds no step.
    if (parent && std::strcmp(parent, id) != 0) t.tree.push_back(parent);
    if (text) t.tree.push_back("public.text");
    t.tree.push_back("public.data");
    t.tree.push_back("public.item");
    t.tree.push_back("public.content");
    return t;
}

}  // namespace

ContentType folder_type() {
    ContentType t;
    t.id = "public.folder";
    // Built by hand because make would put public.data and public.content in the chain.
    t.tree = {"public.folder", "public.directory", "public.item"};
    return t;
}

ContentType sniffed_type(std::string_view first) {
    bool text = first.find('\0') == std::string_view::npos;
    if (text) {
        // A multi-byte sequence cut by the end of the sample is not a fault.
        std::string_view body = first;
        // A cut sequence has at most three bytes left, so three steps reach its lead byte: from
        // "a" E2 82 the loop drops 82, then E2, and "a" is checked.
        for (size_t back = 0; back < 3 && !body.empty(); ++back) {
            const uint8_t c = uint8_t(body.back());
            if (c < 0x80) break;
            if (c >= 0xC0) {
                body.remove_suffix(1);
                break;
            }
            body.remove_suffix(1);
        }
        text = is_valid_utf8(body);
    }
    return text ? make("public.plain-text", nullptr, true) : make("public.data", nullptr, false);
}

ContentType content_type_for_name(std::string_view name) {
    std::string ext = lower_extension(name);
    if (ext == "gz") {
        // The extension "gz" implies a dot past the first character, so the name has at least four
        // and the subtraction cannot wrap. Each level is three characters shorter, which ends the
        // recursion. "ls.1.gz" asks for "ls.1", finds no row for "1" and is left to sniffing;
        // "a.csv.gz" is text at once.
        ContentType inner = content_type_for_name(name.substr(0, name.size() - 3));
        ContentType t = make("org.gnu.gnu-zip-archive", "public.archive", false);
        t.gzip = true;
        t.text = inner.text;
        t.sniff = inner.id.empty();  // what an unknown inner name holds is sniffed
        return t;
    }
    // An empty extension matches no row, so names without one fall through too.
    for (const Row &r : kRows)
        if (ext == r.extension) return make(r.id, r.parent, r.text);
    return {};  // unknown: the caller sniffs
}

}  // namespace kestrum
