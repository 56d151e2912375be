// Closures an index hands its host to run later (callbacks slot 10). The host holds a ticket, not
// a pointer: what the closure needs stays in a process-wide table until the host runs it or its
// index closes, which drops it; a closure run after that does nothing.
#pragma once

#include <kestrum/KestrumIndex.h>

// Runs the payload with the host's go-ahead; the index is open for the whole call.
typedef void (*ki_host_closure_run)(KIRef index, void *payload);
// Frees a payload the host never ran (its index closed).
typedef void (*ki_host_closure_drop)(void *payload);

// Hands the host a closure (slot 10, with argument) that runs payload once. False, with payload
// still the caller's, when the host has no slot 10 or the index is closing.
[[nodiscard]] bool ki_host_closure_hand(KIRef index, int argument, ki_host_closure_run run,
                                        ki_host_closure_drop drop, void *payload);
// Drops every payload of the index the host still holds and refuses new ones; returns once no
// closure of the index runs. Called before the index's queues go.
void ki_host_closures_close(KIRef index);
// The index is about to be freed: closes it and forgets it, so a later index at the same address
// starts afresh.
void ki_host_closures_forget(KIRef index);
// Payloads of the index the host still holds (tests).
size_t ki_host_closures_pending(KIRef index);
