// Object iterators of a version-2 store: objects for a list of ids, page by page, under the
// store's read lock. Objects handed out belong to the iterator (see db_obj_iter_steal_page).
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/DBObject.h"
#include "store/datastore/DBTypes.h"

struct db_obj_iter;

// NULL when dst or oids is NULL or memory runs out. types (optional): per oid, low five bits 17
// mean the second map type. Option 0x1: every oid has the first map type.
db_obj_iter *db_obj_iter_create(datastore_info *dst, size_t count, const db_oid_t *oids,
                                const uint8_t *types, int options);
// The next object with *index its position in the list; NULL with *index < count: that oid
// was not found; NULL with *index == count: the end (suspended when suspend_at_end).
db_obj *db_obj_iter_next(db_obj_iter *it, size_t *index, bool suspend_at_end);
// Like next, but only while the next object lies on the page held now.
db_obj *db_obj_iter_next_same_page(db_obj_iter *it, size_t *index);
void db_obj_iter_release_dbo(db_obj_iter *it, db_obj *obj);
// Releases the read lock and the page; the next call sets up again.
void db_obj_iter_suspend(db_obj_iter *it);
void db_obj_iter_release(db_obj_iter *it);
// Hands the slab of the objects given out from the current page to the caller (true), who
// frees it with db_obj_iter_return_page.
bool db_obj_iter_steal_page(db_obj_iter *it, void **slab, db_pgnum_t *pgnum);
void db_obj_iter_return_page(datastore_info *dst, void *slab);
