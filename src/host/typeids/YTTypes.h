// Content-type identifiers: a built-in registry of common types in the "base." name space, each
// with the identifiers it conforms to, its file-name extensions and four-character type codes, and
// the result group it belongs to. The table lives in the source and is indexed once per process;
// nothing changes it afterwards, so every call may run on any thread.
#pragma once

#include <host/Tessel.h>

#include <cstddef>
#include <cstdint>

// Tag classes of YTTypeCopyAllTagsWithClass and YTTypeCreatePreferredIdentifierForTag.
#define kYTTagClassFilenameExtension TSSTR("base.filename-extension")
#define kYTTagClassTypeCode TSSTR("base.type-code")
#define kYTTypeFolder TSSTR("base.folder")

// The identifiers that name id among their direct parents, in table order; NULL for an unknown
// identifier or one without children.
TSArrayRef YTTypeCopyChildIdentifiers(TSStringRef id);
// Every identifier id conforms to, nearest first, id itself excluded (breadth first over the
// parents, each once); NULL for an unknown identifier.
TSArrayRef YTTypeCopyPedigree(TSStringRef id);
// The tags of one class (extensions without their dot, or type codes); NULL when id has none.
TSArrayRef YTTypeCopyAllTagsWithClass(TSStringRef id, TSStringRef tagClass);
// True when id is parent or descends from it.
Boolean YTTypeConformsTo(TSStringRef id, TSStringRef parent);
// The first identifier in table order with that tag (extensions compared without case) that
// conforms to conformingTo (NULL: any); NULL when none.
TSStringRef YTTypeCreatePreferredIdentifierForTag(TSStringRef tagClass, TSStringRef tag,
                                                  TSStringRef conformingTo);

namespace ki::typeids {

// One row of the registry. Lists are NUL-separated and end with an empty string ("a\0b\0").
struct TypeRow {
    const char *id;
    const char *parents;
    const char *extensions;
    const char *codes;
    uint8_t group;  // result group 1..18, 0 for none
};

// The rows of the registry in table order.
const TypeRow *type_rows(size_t *count);
// The row of an identifier (UTF-8), or NULL.
const TypeRow *find_type(const char *id);

}  // namespace ki::typeids
