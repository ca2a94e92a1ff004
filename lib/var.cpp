// Variable expansion engine: parser of the template language and the escape translation.
#include "lib/var.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Expands templates in two passes over the same text: var_expand first runs a dry Expander that
// checks the syntax, then a live one that calls the callbacks. Expander::run copies plain text and
// hands references to lookup or braced, and braced sends the value through operation for each
// ":op". Escape pairs pass through expansion untouched, since var_unescape is a separate step the
// caller runs. The context holds only the two callbacks and their user pointers, so var_config
// must set them before a template needs them. Nothing here locks it.
struct var_t {
  var_cb_value_t value_cb = nullptr;
  void* value_ctx = nullptr;
  var_cb_operation_t op_cb = nullptr;
  void* op_ctx = nullptr;
};

namespace {

// Compares against ASCII ranges rather than using isalnum, so the locale cannot change what ends a
// name.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Gives 0 to 15, or -1 for a character that is no hex digit, which the caller must test for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One parse of a template; `out` collects the expansion. A dry parse checks
// the syntax only and calls no callback, so that a template found malformed
// has advanced no counter ("${n++" must not count).
struct Expander {
  var_t* var;
  const char* p;    // next character
  const char* end;  // one past the last
  bool dry;         // syntax only
  std::string out;

  var_rc_t run() {
    while (p < end) {
      char c = *p;
      if (c == '\\') {
        // An escape is kept whole for the final unescape; it is never expanded.
        if (p + 1 >= end) return VAR_ERR_INCOMPLETE_ESCAPE;
        // Copying both characters at once keeps "\$" from starting a reference and "\\" from
        // escaping what follows it.
        out.append(p, 2);
        p += 2;
      } else if (c == '$' && p + 1 < end && p[1] == '{') {
        p += 2;
        var_rc_t rc = braced();
        if (rc != VAR_OK) return rc;
      } else if (c == '$' && p + 1 < end && is_name_char(p[1])) {
        // The longest run of name characters is the name: "$ab_c-d" looks up "ab_c" and leaves
        // "-d" as text. The value goes straight to the output and is not scanned again, so a '$'
        // inside it stays as it is.
        const char* name = ++p;
        while (p < end && is_name_char(*p)) p++;
        var_rc_t rc = lookup(name, (int)(p - name), 0, 0, out);
        if (rc != VAR_OK) return rc;
      } else {
        out.push_back(c);
        p++;
      }
    }
    return VAR_OK;
  }

  // Asks the lookup callback and appends the value to `to`.
  var_rc_t lookup(const char* name, int len, int inc, int index, std::string& to) {
    // Tested before the dry return, so a missing callback is already reported by the checking
    // pass.
    if (!var->value_cb) return VAR_ERR_NO_CALLBACK;
    if (dry) return VAR_OK;
    char* val = nullptr;
    int val_len = 0, val_size = 0;
    var_rc_t rc = var->value_cb(var, var->value_ctx, name, len, inc, index, &val, &val_len, &val_size);
    if (rc != VAR_OK) {
      // A failing callback may have set a block already; free accepts the null left when it did
      // not.
      free(val);
      return rc;
    }
    if (val && val_len > 0) to.append(val, (size_t)val_len);
    free(val);
    return VAR_OK;
  }

  // After "${": [#]name [ '[' n ']' ] [ '++' ] ( ':' op [ '(' arg ')' ] )* '}'
  var_rc_t braced() {
    bool count = false;
    if (p < end && *p == '#') {
      count = true;
      p++;
    }
    const char* name = p;
    while (p < end && is_name_char(*p)) p++;
    int name_len = (int)(p - name);
    if (name_len == 0) return p >= end ? VAR_ERR_INCOMPLETE_REFERENCE : VAR_ERR_INVALID_NAME;

    int index = 0;
    if (p < end && *p == '[') {
      p++;
      bool neg = false;
      if (p < end && *p == '-') {
        neg = true;
        p++;
      }
      const char* digits = p;
      long n = 0;
      while (p < end && *p >= '0' && *p <= '9') {
        n = n * 10 + (*p - '0');
        // Checked after each digit, so n stays far below overflow however many digits follow.
        // 1000000 itself is accepted.
        if (n > 1000000) return VAR_ERR_INVALID_INDEX;
        p++;
      }
      if (p == digits || p >= end || *p != ']') return VAR_ERR_INVALID_INDEX;
      p++;
      index = neg ? -(int)n : (int)n;
    }
    int inc = 0;
    if (p + 1 < end && p[0] == '+' && p[1] == '+') {
      inc = 1;
      p += 2;
    }
    // The count form wins over a written index: "${#name[3]}" asks with -1, not 3.
    if (count) index = -1;

    std::string value;
    // The value is fetched, and "++" takes effect, before the rest of the reference is parsed.
    // Only the earlier dry pass ensures that the closing brace is there.
    var_rc_t rc = lookup(name, name_len, inc, index, value);
    if (rc != VAR_OK) return rc;

    // Operations apply left to right, each one receiving the result of the one before.
    while (p < end && *p == ':') {
      p++;
      rc = operation(value);
      if (rc != VAR_OK) return rc;
    }
    if (p >= end) return VAR_ERR_INCOMPLETE_REFERENCE;
    if (*p != '}') return VAR_ERR_INVALID_NAME;
    p++;
    out += value;
    return VAR_OK;
  }

  // After ':': opname [ '(' arg ')' ]; replaces `value` with the result.
  var_rc_t operation(std::string& value) {
    const char* op = p;
    while (p < end && is_name_char(*p)) p++;
    int op_len = (int)(p - op);
    if (op_len == 0) return p >= end ? VAR_ERR_INCOMPLETE_REFERENCE : VAR_ERR_INVALID_OPERATION;
    // Stays null for "${n:op}", while "${n:op()}" passes a non-null pointer with length 0, so the
    // callback can tell them apart.
    const char* arg = nullptr;
    int arg_len = 0;
    if (p < end && *p == '(') {
      arg = ++p;
      // Nested parentheses belong to the argument: in "op(a(b)c)" depth goes 1, 2, 1, 0 and the
      // argument is "a(b)c", 5 bytes.
      int depth = 1;
      while (p < end) {
        // An escaped parenthesis does not count towards depth. The backslash stays in the argument
        // the callback gets.
        if (*p == '\\' && p + 1 < end) {
          p += 2;
          continue;
        }
        if (*p == '(') depth++;
        if (*p == ')' && --depth == 0) break;
        p++;
      }
      if (p >= end) return VAR_ERR_INCOMPLETE_REFERENCE;
      arg_len = (int)(p - arg);
      p++;
    }
    if (!var->op_cb) return VAR_ERR_UNSUPPORTED_OPERATION;
    if (dry) return VAR_OK;
    char* res = nullptr;
    int res_len = 0, res_size = 0;
    var_rc_t rc = var->op_cb(var, var->op_ctx, op, op_len, arg, arg_len, value.data(),
                             (int)value.size(), &res, &res_len, &res_size);
    if (rc != VAR_OK) {
      free(res);
      return rc;
    }
    // Copied only after the callback has returned, because its input pointed into value. A null
    // result makes the value empty.
    value.assign(res ? res : "", res ? (size_t)res_len : 0);
    free(res);
    return VAR_OK;
  }
};

}  // namespace

var_rc_t var_create(var_t** var) {
  if (!var) return VAR_ERR_INVALID_ARGUMENT;
  *var = new (std::nothrow) var_t;
  return *var ? VAR_OK : VAR_ERR_OUT_OF_MEMORY;
}

// The user pointers given to var_config are not freed; they stay with the caller.
var_rc_t var_destroy(var_t* var) {
  if (!var) return VAR_ERR_INVALID_ARGUMENT;
  delete var;
  return VAR_OK;
}

var_rc_t var_config(var_t* var, var_config_t item, var_cb_value_t cb, void* ctx) {
  // The overload is picked by the callback's type, so this refuses an item that names the other
  // kind.
  if (!var || item != VAR_CONFIG_CB_VALUE) return VAR_ERR_INVALID_ARGUMENT;
  var->value_cb = cb;
  var->value_ctx = ctx;
  return VAR_OK;
}

var_rc_t var_config(var_t* var, var_config_t item, var_cb_operation_t cb, void* ctx) {
  if (!var || item != VAR_CONFIG_CB_OPERATION) return VAR_ERR_INVALID_ARGUMENT;
  var->op_cb = cb;
  var->op_ctx = ctx;
  return VAR_OK;
}

var_rc_t var_unescape(var_t* var, const char* src, size_t srclen, char* dst, size_t dstlen, int all) {
  if (!var || !src || !dst || dstlen == 0) return VAR_ERR_INVALID_ARGUMENT;
  // The output never grows, so writing over src is safe: d never passes s.
  size_t s = 0, d = 0;
  auto put = [&](char c) -> bool {
    // Keeps one byte for the terminator: a dstlen of 4 takes at most 3 characters.
    if (d + 1 >= dstlen) return false;
    dst[d++] = c;
    return true;
  };
  while (s < srclen) {
    char c = src[s];
    if (c != '\\') {
      if (!put(c)) return VAR_ERR_INVALID_ARGUMENT;
      s++;
      continue;
    }
    if (s + 1 >= srclen) return VAR_ERR_INCOMPLETE_ESCAPE;
    char e = src[s + 1];
    char outc;
    size_t used = 2;
    switch (e) {
      case 'n': outc = '\n'; break;
      case 't': outc = '\t'; break;
      case 'r': outc = '\r'; break;
      case 'x': {
        // Needs all four characters: "\x41" gives 4 * 16 + 1 = 65, 'A'.
        if (s + 3 >= srclen) return VAR_ERR_INVALID_HEX;
        int h = hex_value(src[s + 2]), l = hex_value(src[s + 3]);
        if (h < 0 || l < 0) return VAR_ERR_INVALID_HEX;
        outc = (char)(h * 16 + l);
        used = 4;
        break;
      }
      // A first digit of at most 3 keeps the result within a byte: "\377" is 192 + 56 + 7 = 255.
      // "\4" to "\7" fall to the default case.
      case '0':
      case '1':
      case '2':
      case '3': {
        if (s + 3 >= srclen) return VAR_ERR_INVALID_OCTAL;
        char a = src[s + 2], b = src[s + 3];
        if (a < '0' || a > '7' || b < '0' || b > '7') return VAR_ERR_INVALID_OCTAL;
        outc = (char)((e - '0') * 64 + (a - '0') * 8 + (b - '0'));
        used = 4;
        break;
      }
      default:
        // Both characters are consumed as a pair, so with all = 0 the text "\\n" stays as it is
        // and its last two characters are not read as a newline.
        if (!all) {
          if (!put('\\')) return VAR_ERR_INVALID_ARGUMENT;
        }
        outc = e;
        break;
    }
    if (!put(outc)) return VAR_ERR_INVALID_ARGUMENT;
    s += used;
  }
  dst[d] = '\0';
  return VAR_OK;
}

var_rc_t var_expand(var_t* var, const char* src, size_t srclen, char** dst, int* dstlen) {
  // Cleared before the argument check, so the results are defined on every failure.
  if (dst) *dst = nullptr;
  if (dstlen) *dstlen = 0;
  if (!var || !src || !dst) return VAR_ERR_INVALID_ARGUMENT;
  Expander check{var, src, src + srclen, true, {}};
  var_rc_t rc = check.run();
  if (rc != VAR_OK) return rc;
  // A callback can still fail in this pass. The partial output is then dropped, but variables
  // advanced earlier in the template stay advanced.
  Expander ex{var, src, src + srclen, false, {}};
  rc = ex.run();
  if (rc != VAR_OK) return rc;
  char* res = static_cast<char*>(malloc(ex.out.size() + 1));
  if (!res) return VAR_ERR_OUT_OF_MEMORY;
  memcpy(res, ex.out.data(), ex.out.size());
  res[ex.out.size()] = '\0';
  *dst = res;
  if (dstlen) *dstlen = (int)ex.out.size();
  return VAR_OK;
}

// Uses rc alone, so it also works without a context, as after a failed var_create.
const char* var_strerror(var_t* var, var_rc_t rc) {
  switch (rc) {
    case VAR_OK: return "everything ok";
    case VAR_ERR_INCOMPLETE_ESCAPE: return "incomplete escape sequence at end of text";
    case VAR_ERR_INVALID_HEX: return "invalid hexadecimal escape (\\xHH expected)";
    case VAR_ERR_INVALID_OCTAL: return "invalid octal escape (\\ooo expected, 000 to 377)";
    case VAR_ERR_OUT_OF_MEMORY: return "out of memory";
    case VAR_ERR_INVALID_ARGUMENT: return "invalid argument or result buffer too small";
    case VAR_ERR_INCOMPLETE_REFERENCE: return "incomplete variable reference (missing \"}\")";
    case VAR_ERR_INVALID_NAME: return "invalid variable name or reference";
    case VAR_ERR_INVALID_INDEX: return "invalid index (\"[number]\" expected)";
    case VAR_ERR_NO_CALLBACK: return "no variable lookup callback configured";
    case VAR_ERR_TOO_LONG: return "variable name or value too long";
    case VAR_ERR_INVALID_OPERATION: return "invalid operation name after \":\"";
    case VAR_ERR_UNDEFINED_VARIABLE: return "undefined variable or index out of range";
    case VAR_ERR_UNSUPPORTED_OPERATION: return "operation not supported";
  }
  return "unknown error";
}
