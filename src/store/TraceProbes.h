// Static trace probes of provider "qvs". They compile to nothing unless <sys/sdt.h> exists.
#pragma once

#if defined(__has_include)
#if __has_include(<sys/sdt.h>)
#include <sys/sdt.h>
#define KI_HAVE_SDT 1
#endif
#endif

#if defined(KI_HAVE_SDT)
#define KI_PROBE_DBOSTORAGE(fields, used) \
    STAP_PROBE6(qvs, DBOStorage, "", (int)(fields), (int)(used), "", 0, 0)
#define KI_PROBE_DBFSTORAGE(length) STAP_PROBE6(qvs, DBFStorage, "", "", (int)(length), "", "", 0)
#else
#define KI_PROBE_DBOSTORAGE(fields, used) ((void)0)
#define KI_PROBE_DBFSTORAGE(length) ((void)0)
#endif
