// The console's canned queries of the query file (query) and typed SQL (sqlquery).
#pragma once

#include <string>
#include <vector>

struct UAContext;

// "query": lists the titles of the Director's query file, runs the chosen
// query's statements (by its place in the file) after asking its prompts.
// A query with more than 9 prompts, or an answer that is neither a number
// nor a plain name where it would stand outside quotes, runs nothing.
// Always 1.
int querycmd(UAContext* ua, const char* cmd);

// "sqlquery": statements typed line by line, each run when a line ends in
// ";", until an empty line. Always 1.
int sqlquerycmd(UAContext* ua, const char* cmd);

// Replaces "%1".."%9" in `statement` by the answers to those prompts (asked
// on first use, kept in `answers`, which has one entry per prompt) and "%%"
// by "%". An answer inside a quoted text is escaped; anywhere else it must
// be a whole number or a plain name. False, with the reason sent, for an
// answer refused.
bool substitute_prompts(UAContext* ua, const std::string& statement, const std::vector<std::string>& prompts,
                        std::vector<std::string>* answers, std::vector<bool>* asked, std::string* out);
