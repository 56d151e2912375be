// Appends one stored attribute value of an object-store object to plist bytes: null, data, a
// scalar, a string chosen among localized texts, or an array of these.
#pragma once

#include <host/QVPlistBytes.h>

struct datastore_info;
struct db_obj;
struct db_field;

// Returns the result of the last append to plist. object, second and languages go unchanged to
// the store's choice of a localized text; data is the field's value (NULL: it follows the field's
// 12-byte header).
Boolean QVPlistBytesAddSDBFieldLocalized(QVPlistBytesRef plist, datastore_info *store,
                                         db_obj *object, db_field *second, db_field *field,
                                         const void *data, const char **languages);
