// Variable expansion engine: expands $name and ${...} references in a template through caller callbacks.
#pragma once

#include <cstddef>

// The template language (docs/label-format.md has the full description):
//   $name, ${name}        the variable's value (index 0)
//   ${name[n]}            the value at index n (n may be negative)
//   ${#name}              the variable's count (the callback is asked with index -1)
//   ${name++}             the value, then the variable is asked to advance
//   ${name:op}            apply operation "op" to the value; ${name:op(arg)} with an argument
//   \c                    an escaped character: never expanded, the backslash is
//                         removed by var_unescape(..., all = 1)
// Names are made of letters, digits and '_'. A '$' followed by anything else is plain text.

// Result codes. The numbers are part of the contract with the callbacks.
enum var_rc_t {
  VAR_OK = 0,
  VAR_ERR_INCOMPLETE_ESCAPE = -1,       // a '\' ends the text
  VAR_ERR_INVALID_HEX = -2,             // \x not followed by two hex digits
  VAR_ERR_INVALID_OCTAL = -3,           // \ooo (first digit 0-3) with a digit above 7
  VAR_ERR_OUT_OF_MEMORY = -4,
  VAR_ERR_INVALID_ARGUMENT = -5,        // null context, buffer too small, bad config item
  VAR_ERR_INCOMPLETE_REFERENCE = -6,    // "${" without its closing "}"
  VAR_ERR_INVALID_NAME = -7,            // "${" not followed by a name
  VAR_ERR_INVALID_INDEX = -8,           // "[" not followed by a number and "]"
  VAR_ERR_NO_CALLBACK = -9,             // no lookup callback configured
  VAR_ERR_TOO_LONG = -10,               // a name or value is too long
  VAR_ERR_INVALID_OPERATION = -11,      // ':' not followed by an operation name
  VAR_ERR_UNDEFINED_VARIABLE = -12,     // the lookup callback knows no such variable or index
  VAR_ERR_UNSUPPORTED_OPERATION = -44,  // the operation callback refuses the operation
};

// Configuration items of var_config.
enum var_config_t {
  VAR_CONFIG_CB_VALUE = 1,      // the lookup callback
  VAR_CONFIG_CB_OPERATION = 2,  // the operation callback
};

struct var_t;

// Lookup callback: gives the value of `name` (name_len bytes, not terminated).
// `index` -1 asks for the count instead of a value; `inc` asks the variable to
// advance after its value is taken. On VAR_OK *val is a malloc'ed text of
// *val_len bytes in a block of *val_size bytes, which the engine frees.
typedef var_rc_t (*var_cb_value_t)(var_t* var, void* ctx, const char* name, int name_len, int inc,
                                   int index, char** val, int* val_len, int* val_size);

// Operation callback: applies `op` (op_len bytes) with its argument (arg may
// be null) to the value `in`. On VAR_OK *out is a malloc'ed text the engine frees.
typedef var_rc_t (*var_cb_operation_t)(var_t* var, void* ctx, const char* op, int op_len,
                                       const char* arg, int arg_len, const char* in, int in_len,
                                       char** out, int* out_len, int* out_size);

// Makes a new engine context in *var. Failure: VAR_ERR_OUT_OF_MEMORY.
var_rc_t var_create(var_t** var);

// Frees the context. VAR_ERR_INVALID_ARGUMENT for null.
var_rc_t var_destroy(var_t* var);

// Installs a callback and its context; the item must match the callback kind.
var_rc_t var_config(var_t* var, var_config_t item, var_cb_value_t cb, void* ctx);
var_rc_t var_config(var_t* var, var_config_t item, var_cb_operation_t cb, void* ctx);

// Translates escapes of src (srclen bytes) into dst (room for dstlen bytes,
// terminated). dst may be src itself. \n \t \r, \xHH and \ooo (octal, 000 to 377) are
// always translated; with all = 0 every other "\c" (\\ and \$ included) stays
// as it is, so that var_expand still sees it; with all = 1 it becomes "c".
var_rc_t var_unescape(var_t* var, const char* src, size_t srclen, char* dst, size_t dstlen, int all);

// Expands the template src (srclen bytes). On VAR_OK *dst is a malloc'ed,
// terminated text of *dstlen bytes that the caller frees with free(). On
// failure *dst is null and the code tells why; a callback's own code is passed on.
// A malformed template fails before any callback is called (no "++" counts).
var_rc_t var_expand(var_t* var, const char* src, size_t srclen, char** dst, int* dstlen);

// A constant text for a result code.
const char* var_strerror(var_t* var, var_rc_t rc);
