// The job handle itself: its reference count and cancel test. Everything that carries a job
// (scheduler units, result queues) needs only this; routing work for a job is in KIJob.h.
#pragma once

#include <kestrum/KITypes.h>

KIJobRef ki_create_jobref();
KIJobRef ki_retain_qid(KIJobRef job);
void ki_release_qid(KIJobRef job);
bool ki_job_canceled(KIJobRef job);
