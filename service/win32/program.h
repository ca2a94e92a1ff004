// What each Windows program contributes to its shell: its identity and its
// daemon's routines. sd_hooks.cpp and dir_hooks.cpp each define both; a
// program links exactly one of them.
#pragma once

#include "service/shell_identity.h"
#include "service/shell_platform.h"

const SHELL_IDENTITY& program_identity();
const SHELL_DAEMON& program_daemon();
