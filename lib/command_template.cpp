// Command templates: word splitting with shell-like quoting, then %-code substitution.
#include "lib/command_template.h"

#include <cstring>

#include "lib/message.h"

namespace {

// Turns a command template into an argument list in two passes: a single scan cuts the text into
// words and drops the quoting, then each finished word has its %-codes replaced. Because
// replacement comes after the cut, inserted values never meet the quote or operator checks. Plain
// text can go through the replacement pass alone, with no splitting.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Operators that only mean something to a shell; without one they would turn
// into plain arguments and the command would do something else than written.
bool is_shell_operator(char c) {
  return c == '|' || c == ';' || c == '&' || c == '<' || c == '>' || c == '`';
}

// Characters a backslash escapes inside double quotes, as in the shell.
bool is_dquote_escapable(char c) { return c == '"' || c == '\\' || c == '$' || c == '`'; }

// Values are appended to out and not scanned again, so a value of "%d" stays "%d". out must not be
// the same string as word, since it is cleared before word is read.
void expand_codes(const std::string& word, const command_code_fn& subst, std::string& out) {
  out.clear();
  std::string value;
  for (size_t i = 0; i < word.size(); i++) {
    char c = word[i];
    if (c != '%' || i + 1 == word.size()) {
      out += c;
      continue;
    }
    // Taking the code here moves past it, so "%%f" gives "%f" and f is not looked up.
    char code = word[++i];
    if (code == '%') {
      out += '%';
      continue;
    }
    value.clear();
    if (subst && subst(code, value)) {
      out += value;
    } else {
      out += '%';
      out += code;
    }
  }
}

}  // namespace

// On failure words may still hold those finished before the error: for a "b it holds a.
bool split_command_template(const char* tmpl, std::vector<std::string>& words, POOLMEM*& errmsg) {
  words.clear();
  if (tmpl == nullptr) {
    Mmsg(errmsg, "No command given.\n");
    return false;
  }
  std::string word;
  bool in_word = false;  // a word has begun, even if it is still empty ("")
  for (const char* p = tmpl; *p; p++) {
    char c = *p;
    if (is_blank(c)) {
      if (in_word) {
        words.push_back(word);
        word.clear();
        in_word = false;
      }
    } else if (c == '\'') {
      in_word = true;
      const char* end = std::strchr(p + 1, '\'');
      if (end == nullptr) {
        Mmsg(errmsg, "Unterminated single quote in command: %s\n", tmpl);
        return false;
      }
      word.append(p + 1, end - (p + 1));
      // Rests on the closing quote; the loop's own step then moves past it, so text right after it
      // joins the same word.
      p = end;
    } else if (c == '"') {
      in_word = true;
      for (p++;; p++) {
        if (*p == '\0') {
          Mmsg(errmsg, "Unterminated double quote in command: %s\n", tmpl);
          return false;
        }
        if (*p == '"') break;
        if (*p == '\\' && p[1] == '\n') {
          // Skips the backslash here and the newline by the loop's step.
          p++;
        } else if (*p == '\\' && is_dquote_escapable(p[1])) {
          word += *++p;
        } else {
          word += *p;
        }
      }
    } else if (c == '\\') {
      if (p[1] == '\0') {
        Mmsg(errmsg, "Command ends with a backslash: %s\n", tmpl);
        return false;
      }
      p++;
      if (*p != '\n') {  // backslash-newline continues the line
        word += *p;
        in_word = true;
      }
    } else if (is_shell_operator(c)) {
      Mmsg(errmsg,
           "Shell operator \"%c\" in command: %s\n"
           "Quote it, or run the command through sh -c to use the shell.\n",
           c, tmpl);
      return false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // The last word has no blank after it to push it.
  if (in_word) words.push_back(word);
  if (words.empty()) {
    Mmsg(errmsg, "Empty command: \"%s\"\n", tmpl);
    return false;
  }
  return true;
}

std::string expand_text_codes(const char* text, const command_code_fn& subst) {
  std::string out;
  expand_codes(text, subst, out);
  return out;
}

bool build_command(const char* tmpl, const command_code_fn& subst, std::vector<std::string>& argv,
                   POOLMEM*& errmsg) {
  std::vector<std::string> words;
  argv.clear();
  // Splitting into a local list keeps argv empty when the template is refused.
  if (!split_command_template(tmpl, words, errmsg)) return false;
  argv.resize(words.size());
  for (size_t i = 0; i < words.size(); i++) expand_codes(words[i], subst, argv[i]);
  return true;
}
