// Catalog schema: one source for both dialects, and the column spellings.
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "cats/cats_private.h"

namespace {

// "@ID@" an auto-numbered key, "@FILEID@" the File key (numbered by the
// library), "@TIME@" a time column (NULL for "never"), "@NAME@" a file or
// folder name: any bytes but NUL, whatever the database's encoding.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS Version (VersionId INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS Path (PathId @ID@, Path @NAME@ NOT NULL)",
    "CREATE UNIQUE INDEX IF NOT EXISTS Path_Path ON Path (Path)",

    "CREATE TABLE IF NOT EXISTS Filename (FilenameId @ID@, Name @NAME@ NOT NULL)",
    "CREATE UNIQUE INDEX IF NOT EXISTS Filename_Name ON Filename (Name)",

    "CREATE TABLE IF NOT EXISTS File (FileId @FILEID@, FileIndex BIGINT NOT NULL DEFAULT 0, "
    "JobId INTEGER NOT NULL, PathId INTEGER NOT NULL, FilenameId INTEGER NOT NULL, "
    "MarkId INTEGER NOT NULL DEFAULT 0, LStat TEXT NOT NULL, Digest TEXT NOT NULL DEFAULT '', "
    "DigestType SMALLINT NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS File_JobId ON File (JobId, PathId, FilenameId)",
    "CREATE INDEX IF NOT EXISTS File_FilenameId ON File (FilenameId, PathId)",

    "CREATE TABLE IF NOT EXISTS Job (JobId @ID@, Job VARCHAR(128) NOT NULL, "
    "Name VARCHAR(128) NOT NULL, Type CHAR(1) NOT NULL, JobLevel CHAR(1) NOT NULL, "
    "ClientId INTEGER NOT NULL DEFAULT 0, JobStatus CHAR(1) NOT NULL, SchedTime @TIME@, "
    "StartTime @TIME@, EndTime @TIME@, RealEndTime @TIME@, JobTDate BIGINT NOT NULL DEFAULT 0, "
    "VolSessionId BIGINT NOT NULL DEFAULT 0, VolSessionTime BIGINT NOT NULL DEFAULT 0, "
    "JobFiles BIGINT NOT NULL DEFAULT 0, JobBytes BIGINT NOT NULL DEFAULT 0, "
    "JobErrors BIGINT NOT NULL DEFAULT 0, FirstIndex BIGINT NOT NULL DEFAULT 0, "
    "LastIndex BIGINT NOT NULL DEFAULT 0, PoolId INTEGER NOT NULL DEFAULT 0, "
    "FileSetId INTEGER NOT NULL DEFAULT 0, PriorJobId INTEGER NOT NULL DEFAULT 0, "
    "PurgedFiles SMALLINT NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS Job_Name ON Job (Name)",
    "CREATE INDEX IF NOT EXISTS Job_Job ON Job (Job)",
    "CREATE INDEX IF NOT EXISTS Job_ClientId ON Job (ClientId, JobTDate)",

    "CREATE TABLE IF NOT EXISTS Log (LogId @ID@, JobId INTEGER NOT NULL, Time @TIME@, "
    "LogText TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS Log_JobId ON Log (JobId)",

    "CREATE TABLE IF NOT EXISTS FileSet (FileSetId @ID@, FileSet VARCHAR(128) NOT NULL, "
    "MD5 VARCHAR(50) NOT NULL DEFAULT '', CreateTime @TIME@)",
    "CREATE INDEX IF NOT EXISTS FileSet_FileSet ON FileSet (FileSet)",

    "CREATE TABLE IF NOT EXISTS JobMedia (JobMediaId @ID@, JobId INTEGER NOT NULL, "
    "MediaId INTEGER NOT NULL, FirstIndex BIGINT NOT NULL DEFAULT 0, "
    "LastIndex BIGINT NOT NULL DEFAULT 0, StartFile BIGINT NOT NULL DEFAULT 0, "
    "EndFile BIGINT NOT NULL DEFAULT 0, StartBlock BIGINT NOT NULL DEFAULT 0, "
    "EndBlock BIGINT NOT NULL DEFAULT 0, Copy INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS JobMedia_JobId ON JobMedia (JobId)",
    "CREATE INDEX IF NOT EXISTS JobMedia_MediaId ON JobMedia (MediaId)",

    "CREATE TABLE IF NOT EXISTS Media (MediaId @ID@, VolumeName VARCHAR(128) NOT NULL, "
    "MediaType VARCHAR(128) NOT NULL DEFAULT '', PoolId INTEGER NOT NULL DEFAULT 0, "
    "FirstWritten @TIME@, LastWritten @TIME@, LabelDate @TIME@, FirstLabelDate @TIME@, "
    "LabelType INTEGER NOT NULL DEFAULT 0, VolJobs BIGINT NOT NULL DEFAULT 0, "
    "VolFiles BIGINT NOT NULL DEFAULT 0, VolBlocks BIGINT NOT NULL DEFAULT 0, "
    "VolMounts BIGINT NOT NULL DEFAULT 0, VolErrors BIGINT NOT NULL DEFAULT 0, "
    "VolWrites BIGINT NOT NULL DEFAULT 0, VolBytes BIGINT NOT NULL DEFAULT 0, "
    "VolParts BIGINT NOT NULL DEFAULT 0, MaxVolBytes BIGINT NOT NULL DEFAULT 0, "
    "VolCapacityBytes BIGINT NOT NULL DEFAULT 0, VolReadTime BIGINT NOT NULL DEFAULT 0, "
    "VolWriteTime BIGINT NOT NULL DEFAULT 0, VolRetention BIGINT NOT NULL DEFAULT 0, "
    "VolUseDuration BIGINT NOT NULL DEFAULT 0, MaxVolJobs BIGINT NOT NULL DEFAULT 0, "
    "MaxVolFiles BIGINT NOT NULL DEFAULT 0, Recycle INTEGER NOT NULL DEFAULT 0, "
    "Slot INTEGER NOT NULL DEFAULT 0, Enabled INTEGER NOT NULL DEFAULT 1, "
    "InChanger INTEGER NOT NULL DEFAULT 0, StorageId INTEGER NOT NULL DEFAULT 0, "
    "EndFile BIGINT NOT NULL DEFAULT 0, EndBlock BIGINT NOT NULL DEFAULT 0, "
    "RecycleCount BIGINT NOT NULL DEFAULT 0, VolStatus VARCHAR(20) NOT NULL DEFAULT '')",
    "CREATE UNIQUE INDEX IF NOT EXISTS Media_VolumeName ON Media (VolumeName)",
    "CREATE INDEX IF NOT EXISTS Media_PoolId ON Media (PoolId, VolStatus)",

    "CREATE TABLE IF NOT EXISTS Pool (PoolId @ID@, Name VARCHAR(128) NOT NULL, "
    "NumVols BIGINT NOT NULL DEFAULT 0, MaxVols BIGINT NOT NULL DEFAULT 0, "
    "LabelType INTEGER NOT NULL DEFAULT 0, UseOnce INTEGER NOT NULL DEFAULT 0, "
    "UseCatalog INTEGER NOT NULL DEFAULT 1, AutoPrune INTEGER NOT NULL DEFAULT 0, "
    "Recycle INTEGER NOT NULL DEFAULT 0, VolRetention BIGINT NOT NULL DEFAULT 0, "
    "VolUseDuration BIGINT NOT NULL DEFAULT 0, MaxVolJobs BIGINT NOT NULL DEFAULT 0, "
    "MaxVolFiles BIGINT NOT NULL DEFAULT 0, MaxVolBytes BIGINT NOT NULL DEFAULT 0, "
    "PoolType VARCHAR(128) NOT NULL DEFAULT '', LabelFormat VARCHAR(128) NOT NULL DEFAULT '*')",
    "CREATE UNIQUE INDEX IF NOT EXISTS Pool_Name ON Pool (Name)",

    "CREATE TABLE IF NOT EXISTS Client (ClientId @ID@, Name VARCHAR(128) NOT NULL, "
    "Uname VARCHAR(256) NOT NULL DEFAULT '', AutoPrune INTEGER NOT NULL DEFAULT 0, "
    "FileRetention BIGINT NOT NULL DEFAULT 0, JobRetention BIGINT NOT NULL DEFAULT 0)",
    "CREATE UNIQUE INDEX IF NOT EXISTS Client_Name ON Client (Name)",

    "CREATE TABLE IF NOT EXISTS Counters (Counter VARCHAR(128) NOT NULL, "
    "MinValue INTEGER NOT NULL DEFAULT 0, MaxValue INTEGER NOT NULL DEFAULT 0, "
    "CurrentValue INTEGER NOT NULL DEFAULT 0, WrapCounter VARCHAR(128) NOT NULL DEFAULT '')",
    "CREATE UNIQUE INDEX IF NOT EXISTS Counters_Counter ON Counters (Counter)",

    "CREATE TABLE IF NOT EXISTS Storage (StorageId @ID@, Name VARCHAR(128) NOT NULL, "
    "AutoChanger INTEGER NOT NULL DEFAULT 0)",
    "CREATE UNIQUE INDEX IF NOT EXISTS Storage_Name ON Storage (Name)",

    "CREATE TABLE IF NOT EXISTS MediaType (MediaTypeId @ID@, MediaType VARCHAR(128) NOT NULL, "
    "ReadOnly INTEGER NOT NULL DEFAULT 0)",
    "CREATE UNIQUE INDEX IF NOT EXISTS MediaType_MediaType ON MediaType (MediaType)",
};

// The search starts again at the front after each replacement, so value must not contain token, or
// the loop would never end. A statement without the token comes back unchanged, which lets build()
// try every token on every statement.
std::string substitute(std::string s, const char* token, const char* value) {
  size_t pos;
  while ((pos = s.find(token)) != std::string::npos) s.replace(pos, strlen(token), value);
  return s;
}

// Turns kSchema into the statements of one dialect and keeps the array's order, so that a table is
// created before the indexes on it. Each statement says IF NOT EXISTS, so running the list on a
// catalog that has the tables already is harmless, but a column added to kSchema does not reach a
// table that exists.
std::vector<std::string> build(Dialect d) {
  std::vector<std::string> out;
  const bool lite = d == Dialect::SQLite;
  for (const char* stmt : kSchema) {
    std::string s = stmt;
    // AUTOINCREMENT keeps SQLite from giving the id of a deleted row to a new one; the sequence
    // behind SERIAL does not go back either. The leading @ stops this token from matching the end
    // of @FILEID@, so these two calls could stand in either order.
    s = substitute(s, "@ID@", lite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "SERIAL PRIMARY KEY");
    // A plain BIGINT key has no default on PostgreSQL, so an insert there must bring its own
    // FileId. It is 64 bits wide, while a SERIAL key ends at 2147483647.
    s = substitute(s, "@FILEID@", lite ? "INTEGER PRIMARY KEY" : "BIGINT PRIMARY KEY");
    // SQLite has no time type: it compares these columns as text. Times must therefore be written
    // so that text order is time order, as in YYYY-MM-DD HH:MM:SS with leading zeros, or
    // conditions such as StartTime<'...' pick the wrong jobs.
    s = substitute(s, "@TIME@", lite ? "TEXT" : "TIMESTAMP");
    // SQLite keeps a text's bytes as given; PostgreSQL checks text against
    // the database's encoding, so names are kept as bytes there.
    s = substitute(s, "@NAME@", lite ? "TEXT" : "BYTEA");
    out.push_back(s);
  }
  // The sequence yields 1, 1025, 2049 and so on, each the first id of a block: whoever draws 1025
  // may number rows 1025 to 2048 without asking again. A block larger than the increment would
  // overlap the next one, and a block not used up leaves a gap.
  if (!lite) {
    // File ids are handed out in blocks so that a batch can number its rows
    // before it sends them (see the PostgreSQL engine).
    out.push_back("CREATE SEQUENCE IF NOT EXISTS File_FileId_blocks INCREMENT BY 1024 START 1");
  }
  return out;
}

// Every identifier of the schema, by its lower-case form.
std::map<std::string, std::string> build_names() {
  // The names are read out of the statements themselves, so a new column in kSchema gets its
  // display spelling without a second list to maintain.
  std::map<std::string, std::string> names;
  for (const char* stmt : kSchema) {
    const char* p = stmt;
    while (*p) {
      // A word starts at a capital that does not follow a letter or digit. The test for the start
      // of the text comes first because p[-1] may not be read there, and the casts are needed
      // because the ctype functions are undefined for negative char values.
      if (isupper(static_cast<unsigned char>(*p)) && (p == stmt || !isalnum(static_cast<unsigned char>(p[-1])))) {
        const char* q = p;
        while (isalnum(static_cast<unsigned char>(*q)) || *q == '_') q++;
        // Underscores belong to the word, so an index name such as Path_Path becomes one entry.
        std::string word(p, q);
        bool has_lower = false;
        for (char c : word) has_lower |= islower(static_cast<unsigned char>(c)) != 0;
        // Words in capitals throughout, such as CREATE, NOT or the FILEID of a placeholder, are
        // left out. LStat has lower-case letters and is entered as lstat -> LStat.
        if (has_lower) {
          std::string lower;
          for (char c : word) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
          // Many names occur in several tables, JobId for one; emplace keeps the first entry and
          // ignores the repeats.
          names.emplace(lower, word);
        }
        // Continuing behind the whole word matters for names with an underscore: the JobId in
        // File_JobId follows a character that is not alphanumeric and would otherwise count as a
        // word of its own.
        p = q;
      } else {
        p++;
      }
    }
  }
  // Aliases of the library's own listings.
  for (const char* alias : {"Client", "Jobs", "Files", "Bytes"}) {
    std::string lower;
    for (const char* c = alias; *c; c++) lower += static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    // Client is in the map already through the table of that name, so its emplace changes nothing.
    // The schema has Jobs, Files and Bytes only inside longer words such as JobFiles, so these
    // must be added by hand.
    names.emplace(lower, alias);
  }
  return names;
}

}  // namespace

// Both lists are built on the first call, whichever dialect it asks for, and C++ makes that
// initialization safe between threads. The returned reference stays valid for the life of the
// program, so callers need no copy.
const std::vector<std::string>& schema_statements(Dialect d) {
  static const std::vector<std::string> lite = build(Dialect::SQLite);
  static const std::vector<std::string> pg = build(Dialect::PostgreSQL);
  return d == Dialect::SQLite ? lite : pg;
}

// PostgreSQL folds unquoted identifiers to lower case, so a result column arrives as jobid; this
// gives back JobId. The result points either into the static map or to the caller's own name, so
// it must not be freed and, in the second case, lives only as long as name does. name must not be
// null.
const char* column_display_name(const char* name) {
  static const std::map<std::string, std::string> names = build_names();
  // The keys are lower case and the lookup is exact, so a name that already has its capitals, such
  // as JobId, is not found and passes through unchanged, as does an unknown one.
  auto it = names.find(name);
  return it == names.end() ? name : it->second.c_str();
}
