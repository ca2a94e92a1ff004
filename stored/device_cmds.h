// The Director's device commands: label, relabel, mount, unmount, release,
// readlabel and autochanger list/slots/drives. Each finds the named device,
// decides from its state whether the operation may run now, works under the
// device mutex and answers with numbered reply lines, then the end-of-data
// signal. None of them ends the Director session.
#pragma once

class DEVICE;
struct DCR;
struct JCR;

// Runs the device command `command_word` ("label", "relabel", "mount",
// "unmount", "release", "readlabel" or "autochanger") on the line in the
// session's dir_bsock->msg. Always true: a failure is a reply line.
bool device_cmd(JCR* jcr, const char* command_word);

// The device named `name` (blanks restored in place; a Device resource name
// is a wildcard pattern, an Autochanger is matched by `name` as a pattern)
// and `drive` (negative: any) as a new DCR of `jcr`, also stored as the
// job's dcr when the job holds none (a job's own DCR is never replaced);
// devices not made yet are made. Null when none fits. The caller
// frees the DCR with free_dcr, without holding the device mutex.
DCR* find_device(JCR* jcr, char* name, int drive);
