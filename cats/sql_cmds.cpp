// Texts of the named SQL statements; plain SQL that both engines accept.
#include "cats/sql_cmds.h"

#include <cstddef>

// ---------------------------------------------------------------- prune

const char* select_job =
    "SELECT JobId FROM Job WHERE JobTDate<%s AND ClientId=%s AND PurgedFiles=0";

// The list is run entry by entry until the nullptr. It has to come before create_deltabs, whose
// CREATE has no IF NOT EXISTS and fails when a DelCandidates table is left from an earlier prune
// on the same connection. IF EXISTS makes it harmless when there is none.
const char* drop_deltabs[] = {"DROP TABLE IF EXISTS DelCandidates", nullptr};

const char* create_deltabs[] = {
    "CREATE TEMPORARY TABLE DelCandidates (JobId INTEGER NOT NULL, PurgedFiles SMALLINT, "
    "FileSetId INTEGER, JobFiles BIGINT, JobStatus CHAR(1))",
    nullptr};

// Copies the jobs of one type and client that are older than the cutoff. JobStatus and JobFiles
// travel along because select_backup_del judges a candidate by them without reading them from Job
// again.
const char* insert_delcand =
    "INSERT INTO DelCandidates (JobId,PurgedFiles,FileSetId,JobFiles,JobStatus) "
    "SELECT JobId,PurgedFiles,FileSetId,JobFiles,JobStatus FROM Job "
    "WHERE Type='%c' AND JobTDate<%s AND ClientId=%s";

const char* cnt_DelCand = "SELECT count(*) FROM DelCandidates";

// A backup may go when it saved nothing or failed, or when a good Full of the
// same file set was made after the cutoff (so a restore never needs it).
const char* select_backup_del =
    "SELECT DISTINCT D.JobId,D.PurgedFiles FROM DelCandidates D, Job K "
    "WHERE K.JobId=D.JobId AND K.JobTDate<%s "
    "AND (D.JobFiles=0 OR D.JobStatus NOT IN ('T','W') OR EXISTS (SELECT 1 FROM Job J "
    "WHERE J.JobTDate>%s AND J.ClientId=%s AND J.JobLevel='F' AND J.JobStatus IN ('T','W') "
    "AND J.Type IN ('B','M') AND J.FileSetId=D.FileSetId)) ORDER BY D.JobId";

// The letter must be a string literal, since the preprocessor joins it to the text around it. The
// cutoff is given twice and both tests are strict: with 500, a job whose JobTDate is 499 is
// returned and one with 500 stays. A job without a RealEndTime is kept however old it is.
#define SELECT_TYPE_DEL(letter)                                                          \
  "SELECT DISTINCT D.JobId,D.PurgedFiles FROM DelCandidates D, Job J "               \
  "WHERE J.JobId=D.JobId AND J.JobTDate<%s AND J.RealEndTime IS NOT NULL AND "       \
  "J.JobTDate<%s AND J.ClientId=%s AND J.Type='" letter "' ORDER BY D.JobId"

// The letter has to be the one DelCandidates was filled with through insert_delcand: the type is
// tested again on the Job row, so candidates of another type give no rows.
const char* select_admin_del = SELECT_TYPE_DEL("D");
const char* select_restore_del = SELECT_TYPE_DEL("R");
const char* select_verify_del = SELECT_TYPE_DEL("V");
const char* select_migrate_del = SELECT_TYPE_DEL("g");

// Counts rows, not jobs: a job with three JobMedia rows on the volume adds 3 here, while
// sel_JobMedia returns its JobId once.
const char* cnt_JobMedia = "SELECT count(*) FROM JobMedia WHERE MediaId=%s";

const char* sel_JobMedia = "SELECT DISTINCT JobId FROM JobMedia WHERE MediaId=%s ORDER BY JobId";

// ---------------------------------------------------------------- purge

const char* del_File = "DELETE FROM File WHERE JobId=%s";

// Run it after del_File has succeeded. select_job skips jobs with PurgedFiles=1, so a flag set
// before a failed delete would keep the job's File rows from being found again.
const char* upd_Purged = "UPDATE Job SET PurgedFiles=1 WHERE JobId=%s";

// ---------------------------------------------------------------- listings

const char* list_pool = "SELECT * FROM Pool WHERE PoolId=%s";

// DISTINCT folds the JobMedia rows of a job on one volume into a single line; a job that spans two
// volumes still gives two.
const char* client_backups =
    "SELECT DISTINCT Job.JobId,Client.Name AS Client,Job.JobLevel,Job.StartTime,Job.JobFiles,"
    "Job.JobBytes,Media.VolumeName,Media.MediaType FROM Client,Job,JobMedia,Media,FileSet "
    "WHERE Client.Name='%s' AND FileSet.FileSet='%s' AND Client.ClientId=Job.ClientId "
    "AND Job.JobStatus IN ('T','W') AND JobMedia.JobId=Job.JobId "
    "AND JobMedia.MediaId=Media.MediaId AND Job.FileSetId=FileSet.FileSetId "
    "ORDER BY Job.StartTime,Job.JobId,Media.VolumeName";

// ---------------------------------------------------------------- restore

const char* uar_list_jobs =
    "SELECT Job.JobId,Client.Name AS Client,Job.StartTime,Job.JobLevel,Job.JobFiles,Job.JobBytes "
    "FROM Client,Job WHERE Client.ClientId=Job.ClientId AND Job.JobStatus IN ('T','W') "
    "AND Job.Type='B' ORDER BY Job.StartTime DESC,Job.JobId DESC LIMIT 20";

// The limit counts matches, not jobs: a job that saved the same name in three folders uses three
// of the 20 lines.
const char* uar_file =
    "SELECT Job.JobId,Client.Name AS Client,Path.Path,Filename.Name,Job.StartTime,Job.JobLevel,"
    "Job.JobFiles,Job.JobBytes FROM Client,Job,File,Filename,Path WHERE Client.Name='%s' "
    "AND Client.ClientId=Job.ClientId AND Job.JobId=File.JobId AND Path.PathId=File.PathId "
    "AND Filename.FilenameId=File.FilenameId AND Filename.Name=name_bytes('%s') "
    "AND Job.Type='B' AND Job.JobStatus IN ('T','W') "
    "ORDER BY Job.StartTime DESC,Job.JobId DESC LIMIT 20";

// Reads the counter stored with the job, so the number remains after del_File has removed the File
// rows.
const char* uar_count_files = "SELECT JobFiles FROM Job WHERE JobId=%s";

const char* uar_sel_files =
    "SELECT Path.Path,Filename.Name,File.FileIndex,File.JobId,File.LStat "
    "FROM File,Filename,Path WHERE File.JobId=%s AND Filename.FilenameId=File.FilenameId "
    "AND Path.PathId=File.PathId ORDER BY File.FileIndex";

const char* uar_del_temp = "DROP TABLE IF EXISTS RestoreJobs";
const char* uar_del_temp1 = "DROP TABLE IF EXISTS RestoreFull";

// The column order is part of the contract: uar_full, uar_dif and uar_inc insert without a column
// list, so the 11 columns here must match RESTORE_JOB_COLUMNS in number and position.
const char* uar_create_temp =
    "CREATE TEMPORARY TABLE RestoreJobs (JobId INTEGER NOT NULL, JobTDate BIGINT, "
    "ClientId INTEGER, JobLevel CHAR(1), JobFiles BIGINT, JobBytes BIGINT, StartTime TIMESTAMP, "
    "VolumeName VARCHAR(128), StartFile BIGINT, VolSessionId BIGINT, VolSessionTime BIGINT)";

const char* uar_create_temp1 =
    "CREATE TEMPORARY TABLE RestoreFull (JobId INTEGER NOT NULL, JobTDate BIGINT)";

#define RESTORE_JOB_COLUMNS                                                            \
  "Job.JobId,Job.JobTDate,Job.ClientId,Job.JobLevel,Job.JobFiles,Job.JobBytes,"       \
  "Job.StartTime,Media.VolumeName,JobMedia.StartFile,Job.VolSessionId,Job.VolSessionTime"

// Picks the newest good Full that started strictly before the date. The last %s is raw SQL, either
// empty or a condition that starts with AND and ends with a space, because ORDER BY follows it
// directly. The join gives a row per JobMedia record, and LIMIT 1 reduces them to one job.
const char* uar_last_full =
    "INSERT INTO RestoreFull (JobId,JobTDate) SELECT Job.JobId,Job.JobTDate "
    "FROM Client,Job,JobMedia,Media,FileSet WHERE Client.ClientId=%s AND Job.ClientId=%s "
    "AND Client.ClientId=Job.ClientId AND Job.StartTime<'%s' AND Job.JobLevel='F' "
    "AND Job.JobStatus IN ('T','W') AND Job.Type='B' AND JobMedia.JobId=Job.JobId "
    "AND Media.Enabled=1 AND JobMedia.MediaId=Media.MediaId "
    "AND Job.FileSetId=FileSet.FileSetId AND FileSet.FileSet='%s' %s"
    "ORDER BY Job.JobTDate DESC,Job.JobId DESC LIMIT 1";

// Needs RestoreFull filled by uar_last_full. Joining JobMedia again brings in every volume piece
// of the chosen Full: three JobMedia rows become three RestoreJobs rows.
const char* uar_full =
    "INSERT INTO RestoreJobs SELECT " RESTORE_JOB_COLUMNS
    " FROM RestoreFull,Job,JobMedia,Media WHERE RestoreFull.JobId=Job.JobId "
    "AND JobMedia.JobId=Job.JobId AND JobMedia.MediaId=Media.MediaId";

// Considers only jobs later than the given JobTDate, so a differential older than the Full it
// builds on is left out. The pool clause needs its trailing space here too, as ORDER BY follows
// it.
const char* uar_dif =
    "INSERT INTO RestoreJobs SELECT " RESTORE_JOB_COLUMNS
    " FROM Job,JobMedia,Media,FileSet WHERE Job.JobTDate>%s AND Job.StartTime<'%s' "
    "AND Job.ClientId=%s AND JobMedia.JobId=Job.JobId AND Media.Enabled=1 "
    "AND JobMedia.MediaId=Media.MediaId AND Job.JobLevel='D' AND Job.JobStatus IN ('T','W') "
    "AND Job.Type='B' AND Job.FileSetId=FileSet.FileSetId AND FileSet.FileSet='%s' %s"
    "ORDER BY Job.JobTDate DESC,Job.JobId DESC LIMIT 1";

// Has no LIMIT, unlike uar_dif, because each incremental after the given JobTDate adds its own
// changes. The pool clause ends the text, so it needs no trailing space.
const char* uar_inc =
    "INSERT INTO RestoreJobs SELECT " RESTORE_JOB_COLUMNS
    " FROM Job,JobMedia,Media,FileSet WHERE Job.JobTDate>%s AND Job.StartTime<'%s' "
    "AND Job.ClientId=%s AND JobMedia.JobId=Job.JobId AND Media.Enabled=1 "
    "AND JobMedia.MediaId=Media.MediaId AND Job.JobLevel='I' AND Job.JobStatus IN ('T','W') "
    "AND Job.Type='B' AND Job.FileSetId=FileSet.FileSetId AND FileSet.FileSet='%s' %s";

const char* uar_sel_all_temp1 =
    "SELECT JobId,JobTDate FROM RestoreFull ORDER BY JobTDate ASC,JobId ASC";

const char* uar_sel_all_temp =
    "SELECT JobId,JobTDate FROM RestoreJobs ORDER BY JobTDate ASC,JobId ASC";

// Without DISTINCT a JobId comes back once for each of its RestoreJobs rows, so a job with two
// volume pieces appears twice in a row.
const char* uar_sel_jobid_temp =
    "SELECT JobId FROM RestoreJobs ORDER BY StartTime ASC,JobTDate ASC,JobId ASC";

// StartFile is not selected, which lets DISTINCT merge pieces of a job on the same volume: rows
// with StartFile 0 and 5 show as one line.
const char* uar_list_temp =
    "SELECT DISTINCT JobId,JobLevel,JobFiles,JobBytes,StartTime,VolumeName FROM RestoreJobs "
    "ORDER BY StartTime ASC,JobId ASC,VolumeName ASC";

// Both arguments must be the same ClientId; nothing else ties the Client row to the Job rows.
const char* uar_sel_fileset =
    "SELECT DISTINCT FileSet.FileSet FROM Job,Client,FileSet WHERE Job.FileSetId=FileSet.FileSetId "
    "AND Job.ClientId=%s AND Client.ClientId=%s ORDER BY FileSet.FileSet";

// Only a backup that ended well holds a version of a file to restore: a
// verify's rows or a failed backup's are never taken as the newest.
#define FILEINDEX_FROM                                                                 \
  "SELECT Job.JobId,File.FileIndex FROM Job,File,Path,Filename,Client "               \
  "WHERE Job.JobId=File.JobId AND Path.PathId=File.PathId "                          \
  "AND Filename.FilenameId=File.FilenameId AND Job.ClientId=Client.ClientId "        \
  "AND Job.Type='B' AND Job.JobStatus IN ('T','W') "

// The date is inclusive, unlike in the uar_last_full group. With versions from jobs started on the
// 1st, 5th and 9th and a date on the 6th, the one of the 5th is returned; JobId decides between
// equal start times.
const char* uar_jobid_fileindex =
    FILEINDEX_FROM "AND Job.StartTime<='%s' AND Path.Path=name_bytes('%s') AND Filename.Name=name_bytes('%s') "
    "AND Client.Name='%s' ORDER BY Job.StartTime DESC,Job.JobId DESC LIMIT 1";

// The first %s is a bare comma-separated list such as 3,7,9. It must hold at least one id, since
// PostgreSQL rejects an empty IN ().
const char* uar_jobids_fileindex =
    FILEINDEX_FROM "AND Job.JobId IN (%s) AND Job.StartTime<='%s' AND Path.Path=name_bytes('%s') "
    "AND Filename.Name=name_bytes('%s') AND Client.Name='%s' "
    "ORDER BY Job.StartTime DESC,Job.JobId DESC LIMIT 1";

// The folder (its path, ending with "/", given twice) and every folder below it.
const char* uar_jobid_fileindex_from_dir =
    FILEINDEX_FROM "AND Job.JobId IN (%s) "
    "AND substr(Path.Path,1,length(name_bytes('%s')))=name_bytes('%s') AND Client.Name='%s' "
    "ORDER BY Job.JobId,File.FileIndex";

// The %s is a table name placed in the statement as it stands, not a value; the table needs JobId
// and FileIndex columns. Rows come in no fixed order.
const char* uar_jobid_fileindex_from_table = "SELECT JobId,FileIndex FROM %s";
