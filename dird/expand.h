// Label-format expansion: the Director's variables (built-ins, Counters, environment) for the variable engine.
#pragma once

#include "lib/mem_pool.h"
#include "lib/var.h"

struct COUNTER;
struct COUNTER_DBR;

struct DIR_JCR;

// Expands the template `inp` for the job (docs/label-format.md). `inp` is
// unescaped in place. Returns 1 with the expansion in `exp`, 0 on failure
// after an error message of the job.
int variable_expansion(DIR_JCR* jcr, char* inp, POOLMEM*& exp);

// The catalog row of a Counter resource with `current_value` as its value.
void counter_dbr_from_res(const COUNTER* counter, int32_t current_value, COUNTER_DBR* cr);

// The engine's lookup callback; `ctx` is the job record. Built-in names
// first (a prefix finds the first matching row), then Counter resources
// (advanced under the resource lock when `var_inc`, written to their
// catalog), then environment variables ("a|b|c" lists). VAR_ERR_TOO_LONG
// for names or values of 500 characters or more, VAR_ERR_UNDEFINED_VARIABLE
// for an unknown name or an index out of range.
var_rc_t lookup_var(var_t* ctx, void* my_ctx, const char* var_ptr, int var_len, int var_inc,
                    int var_index, char** val_ptr, int* val_len, int* val_size);

// The engine's operation callback: no operation exists, every one is refused
// with VAR_ERR_UNSUPPORTED_OPERATION.
var_rc_t operate_var(var_t* var, void* ctx, const char* op_ptr, int op_len, const char* arg_ptr,
                     int arg_len, const char* val_ptr, int val_len, char** out_ptr, int* out_len,
                     int* out_size);
