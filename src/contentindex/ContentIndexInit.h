// Process-wide set-up of the content indexes: the two version strings every index head records
// (the library's build and the kernel release), made once under a once-guard and never freed.
#pragma once

// Each at most 31 bytes; "" when the source is missing or longer.
extern const char *buildVersionCStr;
extern const char *sysVersionCStr;

// Runs the set-up once; every later call returns at once.
void _ContentIndexInit();

namespace ki::testing {
// Replaces the sources of the two strings (NULL: the real ones) and runs the set-up again.
void ci_set_version_sources(const char *build, const char *system);
}  // namespace ki::testing
