// The field conversions live beside the object store, where the query layer reaches them too.
#pragma once

#include "store/datastore/KIFieldConvert.h"
