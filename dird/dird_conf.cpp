// Director resources: directive tables, the Director's store routines and
// its parser hooks (save, free, dump).
#include "dird/dird_conf.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "dird/inc_conf.h"
#include "dird/run_conf.h"
#include "lib/address_conf.h"
#include "lib/alist.h"
#include "lib/edit.h"
#include "lib/jcr.h"
#include "lib/lex.h"
#include "lib/mem_pool.h"
#include "lib/message.h"
#include "lib/msg_res.h"
#include "lib/smartall.h"
#include "lib/tls.h"

namespace {

// The parse buffer: one record of every kind, the largest sets the size.
union URES {
  // Each record type begins with a RES, so this member overlays the header of whichever record is
  // being parsed. The tables hook hands its address to the parser, and the casts between RES* and
  // the record types in this file rest on the same layout.
  RES hdr;
  DIRECTOR res_dir;
  CLIENT res_client;
  JOB res_job;
  STORE res_store;
  CATALOG res_cat;
  SCHEDULE res_sch;
  FILESET res_fs;
  POOL res_pool;
  MSGS res_msgs;
  COUNTER res_counter;
  CONSOLE res_con;
  STORE_DEVICE res_dev;
};
// The directive tables below hold fixed addresses inside this one buffer, so one resource can be
// parsed at a time. A finished resource has to be copied out by dird_save_resource before the next
// one is read into the same bytes.
URES res_all;


}  // namespace

// --- Keyword tables ---------------------------------------------------------

const KEYWORD_VALUE jobtypes[] = {
    {"backup", JOBTYPE_BACKUP}, {"admin", JOBTYPE_ADMIN},     {"verify", JOBTYPE_VERIFY},
    {"restore", JOBTYPE_RESTORE}, {"migrate", JOBTYPE_MIGRATE}, {"copy", JOBTYPE_COPY},
    {"archive", JOBTYPE_ARCHIVE}, {nullptr, 0},
};

// Searched by name in store_level and by level in level_to_str; both take the first match and
// neither looks at the job type column, so names must stay unique across job types. The null name
// closes the table.
const LEVEL_ENTRY joblevels[] = {
    {"Full", LEVEL_FULL, JOBTYPE_BACKUP},
    {"Base", LEVEL_BASE, JOBTYPE_BACKUP},
    {"Incremental", LEVEL_INCREMENTAL, JOBTYPE_BACKUP},
    {"Differential", LEVEL_DIFFERENTIAL, JOBTYPE_BACKUP},
    {"Since", LEVEL_SINCE, JOBTYPE_BACKUP},
    {"Catalog", LEVEL_VERIFY_CATALOG, JOBTYPE_VERIFY},
    {"InitCatalog", LEVEL_VERIFY_INIT, JOBTYPE_VERIFY},
    {"VolumeToCatalog", LEVEL_VERIFY_VOLUME_TO_CATALOG, JOBTYPE_VERIFY},
    {"DiskToCatalog", LEVEL_VERIFY_DISK_TO_CATALOG, JOBTYPE_VERIFY},
    {"Data", LEVEL_VERIFY_DATA, JOBTYPE_VERIFY},
    {" ", LEVEL_NONE, JOBTYPE_ADMIN},
    {" ", LEVEL_NONE, JOBTYPE_RESTORE},
    {nullptr, 0, 0},
};

// The letter is what ends up in the Job's replace field. The "replace" row of job_items gives its
// default as 'a' directly, so it must stay a letter listed here.
const KEYWORD_VALUE ReplaceOptions[] = {
    {"always", 'a'}, {"ifnewer", 'w'}, {"ifolder", 'o'}, {"never", 'n'}, {nullptr, 0},
};

// The numbers are stored in selection_type and printed as they are by dump_job, so renumbering a
// row changes the "SelectionType=" output as well.
const KEYWORD_VALUE migtypes[] = {
    {"smallestvolume", 1}, {"oldestvolume", 2}, {"pooloccupancy", 3}, {"pooltime", 4},
    {"client", 5},         {"volume", 6},       {"job", 7},           {"sqlquery", 8},
    {nullptr, 0},
};

// --- Directive tables -------------------------------------------------------

#define R_DIR res_all.res_dir
// The three address rows feed the same address list and repeat the same default port, so a change
// of the default has to be made in each of them. The connect timeouts are in seconds: 1800 is 30
// minutes.
RES_ITEM dir_items[] = {
    {"name", store_name, &R_DIR.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_DIR.hdr.description, 0, 0, 0},
    {"messages", store_res, &R_DIR.messages, DIR_RES_MESSAGES, 0, 0},
    {"dirport", store_addresses_port, &R_DIR.addresses, 0, RI_HAS_DEFAULT, 9101},
    {"diraddress", store_addresses_address, &R_DIR.addresses, 0, RI_HAS_DEFAULT, 9101},
    {"diraddresses", store_addresses, &R_DIR.addresses, 0, RI_HAS_DEFAULT, 9101},
    {"queryfile", store_dir, &R_DIR.query_file, 0, RI_REQUIRED, 0},
    {"workingdirectory", store_dir, &R_DIR.working_directory, 0, RI_REQUIRED, 0},
    {"scriptsdirectory", store_dir, &R_DIR.scripts_directory, 0, 0, 0},
    {"piddirectory", store_dir, &R_DIR.pid_directory, 0, RI_REQUIRED, 0},
    {"subsysdirectory", store_dir, &R_DIR.subsys_directory, 0, 0, 0},
    {"maximumconcurrentjobs", store_pint, &R_DIR.max_concurrent_jobs, 0, RI_HAS_DEFAULT, 1},
    {"password", store_password, &R_DIR.password, 0, RI_REQUIRED, 0},
    {"fdconnecttimeout", store_time, &R_DIR.fd_connect_timeout, 0, RI_HAS_DEFAULT, 1800},
    {"sdconnecttimeout", store_time, &R_DIR.sd_connect_timeout, 0, RI_HAS_DEFAULT, 1800},
    {"tlsenable", store_bool, &R_DIR.tls_enable, 0, 0, 0},
    {"tlsrequire", store_bool, &R_DIR.tls_require, 0, 0, 0},
    {"tlsverifypeer", store_bool, &R_DIR.tls_verify_peer, 0, RI_HAS_DEFAULT, 1},
    {"tlscacertificatefile", store_dir, &R_DIR.tls_ca_certificate_file, 0, 0, 0},
    {"tlscacertificatedir", store_dir, &R_DIR.tls_ca_certificate_dir, 0, 0, 0},
    {"tlscertificate", store_dir, &R_DIR.tls_certificate, 0, 0, 0},
    {"tlskey", store_dir, &R_DIR.tls_key, 0, 0, 0},
    {"tlsdhfile", store_dir, &R_DIR.tls_dh_file, 0, 0, 0},
    {"tlsallowedcn", store_alist_str, &R_DIR.tls_allowed_cn, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

#define R_CLI res_all.res_client
// Some fields have two spellings: "address" and "fdaddress" write the same pointer, as do
// "password" and "fdpassword". The retention defaults are in seconds: 5184000 is 60 days and
// 15552000 is 180 days.
RES_ITEM cli_items[] = {
    {"name", store_name, &R_CLI.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_CLI.hdr.description, 0, 0, 0},
    {"address", store_str, &R_CLI.address, 0, RI_REQUIRED, 0},
    {"fdaddress", store_str, &R_CLI.address, 0, 0, 0},
    {"fdport", store_pint, &R_CLI.fd_port, 0, RI_HAS_DEFAULT, 9102},
    {"password", store_password, &R_CLI.password, 0, RI_REQUIRED, 0},
    {"fdpassword", store_password, &R_CLI.password, 0, 0, 0},
    {"catalog", store_res, &R_CLI.catalog, DIR_RES_CATALOG, RI_REQUIRED, 0},
    {"fileretention", store_time, &R_CLI.file_retention, 0, RI_HAS_DEFAULT, 5184000},
    {"jobretention", store_time, &R_CLI.job_retention, 0, RI_HAS_DEFAULT, 15552000},
    {"autoprune", store_bool, &R_CLI.autoprune, 0, RI_HAS_DEFAULT, 1},
    {"maximumconcurrentjobs", store_pint, &R_CLI.max_concurrent_jobs, 0, RI_HAS_DEFAULT, 1},
    {"tlsenable", store_bool, &R_CLI.tls_enable, 0, 0, 0},
    {"tlsrequire", store_bool, &R_CLI.tls_require, 0, 0, 0},
    {"tlscacertificatefile", store_dir, &R_CLI.tls_ca_certificate_file, 0, 0, 0},
    {"tlscacertificatedir", store_dir, &R_CLI.tls_ca_certificate_dir, 0, 0, 0},
    {"tlscertificate", store_dir, &R_CLI.tls_certificate, 0, 0, 0},
    {"tlskey", store_dir, &R_CLI.tls_key, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// Jobs and JobDefs are both parsed through this member, so the two kinds share one record layout,
// one directive table and the same branches in the save, free and dump code.
#define R_JOB res_all.res_job
// Keep "name" as the first row: for a Job, dird_save_resource limits the check of required items
// to one row, since the rest may be inherited. The pairs "verifyjob"/"jobtoverify" and
// "writebootstrap"/"writeverifylist" each write one field, so the later directive in a resource
// replaces the earlier one.
RES_ITEM job_items[] = {
    {"name", store_name, &R_JOB.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_JOB.hdr.description, 0, 0, 0},
    {"type", store_jobtype, &R_JOB.JobType, 0, RI_REQUIRED, 0},
    {"level", store_level, &R_JOB.JobLevel, 0, 0, 0},
    {"messages", store_res, &R_JOB.messages, DIR_RES_MESSAGES, RI_REQUIRED, 0},
    {"storage", store_alist_res, &R_JOB.storage, DIR_RES_STORAGE, 0, 0},
    {"pool", store_res, &R_JOB.pool, DIR_RES_POOL, RI_REQUIRED, 0},
    {"fullbackuppool", store_res, &R_JOB.full_pool, DIR_RES_POOL, 0, 0},
    {"incrementalbackuppool", store_res, &R_JOB.inc_pool, DIR_RES_POOL, 0, 0},
    {"differentialbackuppool", store_res, &R_JOB.diff_pool, DIR_RES_POOL, 0, 0},
    {"client", store_res, &R_JOB.client, DIR_RES_CLIENT, RI_REQUIRED, 0},
    {"fileset", store_res, &R_JOB.fileset, DIR_RES_FILESET, RI_REQUIRED, 0},
    {"schedule", store_res, &R_JOB.schedule, DIR_RES_SCHEDULE, 0, 0},
    {"verifyjob", store_res, &R_JOB.verify_job, DIR_RES_JOB, 0, 0},
    {"jobtoverify", store_res, &R_JOB.verify_job, DIR_RES_JOB, 0, 0},
    {"jobdefs", store_res, &R_JOB.jobdefs, DIR_RES_JOBDEFS, 0, 0},
    {"run", store_alist_str, &R_JOB.run_cmds, 0, 0, 0},
    {"where", store_dir, &R_JOB.where, 0, 0, 0},
    {"bootstrap", store_dir, &R_JOB.bootstrap, 0, 0, 0},
    {"writebootstrap", store_dir, &R_JOB.write_bootstrap, 0, 0, 0},
    {"writeverifylist", store_dir, &R_JOB.write_bootstrap, 0, 0, 0},
    {"replace", store_replace, &R_JOB.replace, 0, RI_HAS_DEFAULT, 'a'},
    {"maxruntime", store_time, &R_JOB.max_run_time, 0, 0, 0},
    {"fullmaxwaittime", store_time, &R_JOB.full_max_wait_time, 0, 0, 0},
    {"incrementalmaxwaittime", store_time, &R_JOB.inc_max_wait_time, 0, 0, 0},
    {"differentialmaxwaittime", store_time, &R_JOB.diff_max_wait_time, 0, 0, 0},
    {"maxwaittime", store_time, &R_JOB.max_wait_time, 0, 0, 0},
    {"maxstartdelay", store_time, &R_JOB.max_start_delay, 0, 0, 0},
    {"jobretention", store_time, &R_JOB.job_retention, 0, 0, 0},
    {"prefixlinks", store_bool, &R_JOB.prefix_links, 0, RI_HAS_DEFAULT, 0},
    {"prunejobs", store_bool, &R_JOB.prune_jobs, 0, RI_HAS_DEFAULT, 0},
    {"prunefiles", store_bool, &R_JOB.prune_files, 0, RI_HAS_DEFAULT, 0},
    {"prunevolumes", store_bool, &R_JOB.prune_volumes, 0, RI_HAS_DEFAULT, 0},
    {"enabled", store_bool, &R_JOB.enabled, 0, RI_HAS_DEFAULT, 1},
    {"spoolattributes", store_bool, &R_JOB.spool_attributes, 0, RI_HAS_DEFAULT, 0},
    {"spooldata", store_bool, &R_JOB.spool_data, 0, RI_HAS_DEFAULT, 0},
    {"rerunfailedlevels", store_bool, &R_JOB.rerun_failed_levels, 0, RI_HAS_DEFAULT, 0},
    {"prefermountedvolumes", store_bool, &R_JOB.prefer_mounted_volumes, 0, RI_HAS_DEFAULT, 1},
    {"runbeforejob", store_short_runscript, &R_JOB.RunScripts, 0, 0, 0},
    {"runafterjob", store_short_runscript, &R_JOB.RunScripts, 0, 0, 0},
    {"runafterfailedjob", store_short_runscript, &R_JOB.RunScripts, 0, 0, 0},
    {"clientrunbeforejob", store_short_runscript, &R_JOB.RunScripts, 0, 0, 0},
    {"clientrunafterjob", store_short_runscript, &R_JOB.RunScripts, 0, 0, 0},
    {"maximumconcurrentjobs", store_pint, &R_JOB.max_concurrent_jobs, 0, RI_HAS_DEFAULT, 1},
    {"rescheduleonerror", store_bool, &R_JOB.reschedule_on_error, 0, RI_HAS_DEFAULT, 0},
    {"rescheduleinterval", store_time, &R_JOB.reschedule_interval, 0, RI_HAS_DEFAULT, 1800},
    {"rescheduletimes", store_pint, &R_JOB.reschedule_times, 0, 0, 0},
    {"priority", store_pint, &R_JOB.Priority, 0, RI_HAS_DEFAULT, 10},
    {"writepartafterjob", store_bool, &R_JOB.write_part_after_job, 0, RI_HAS_DEFAULT, 1},
    {"selectionpattern", store_str, &R_JOB.selection_pattern, 0, 0, 0},
    {"runscript", store_runscript, &R_JOB.RunScripts, 0, RI_NO_EQUALS, 0},
    {"selectiontype", store_migtype, &R_JOB.selection_type, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

#define R_STORE res_all.res_store
// The "device" row goes through store_device, not plain store_alist_res, because no Device
// resource is written in the configuration: the records must be made from the names given here
// before a list can refer to them.
RES_ITEM store_items[] = {
    {"name", store_name, &R_STORE.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_STORE.hdr.description, 0, 0, 0},
    {"sdport", store_pint, &R_STORE.sd_port, 0, RI_HAS_DEFAULT, 9103},
    {"address", store_str, &R_STORE.address, 0, RI_REQUIRED, 0},
    {"sdaddress", store_str, &R_STORE.address, 0, 0, 0},
    {"password", store_password, &R_STORE.password, 0, RI_REQUIRED, 0},
    {"sdpassword", store_password, &R_STORE.password, 0, 0, 0},
    {"device", store_device, &R_STORE.device, DIR_RES_DEVICE, RI_REQUIRED, 0},
    {"mediatype", store_strname, &R_STORE.media_type, 0, RI_REQUIRED, 0},
    {"autochanger", store_bool, &R_STORE.autochanger, 0, RI_HAS_DEFAULT, 0},
    {"enabled", store_bool, &R_STORE.enabled, 0, RI_HAS_DEFAULT, 1},
    {"maximumconcurrentjobs", store_pint, &R_STORE.max_concurrent_jobs, 0, RI_HAS_DEFAULT, 1},
    {"sddport", store_pint, &R_STORE.sdd_port, 0, 0, 0},
    {"tlsenable", store_bool, &R_STORE.tls_enable, 0, 0, 0},
    {"tlsrequire", store_bool, &R_STORE.tls_require, 0, 0, 0},
    {"tlscacertificatefile", store_dir, &R_STORE.tls_ca_certificate_file, 0, 0, 0},
    {"tlscacertificatedir", store_dir, &R_STORE.tls_ca_certificate_dir, 0, 0, 0},
    {"tlscertificate", store_dir, &R_STORE.tls_certificate, 0, 0, 0},
    {"tlskey", store_dir, &R_STORE.tls_key, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

#define R_CAT res_all.res_cat
RES_ITEM cat_items[] = {
    {"name", store_name, &R_CAT.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_CAT.hdr.description, 0, 0, 0},
    {"address", store_str, &R_CAT.db_address, 0, 0, 0},
    {"dbaddress", store_str, &R_CAT.db_address, 0, 0, 0},
    {"dbport", store_pint, &R_CAT.db_port, 0, 0, 0},
    {"password", store_str, &R_CAT.db_password, 0, 0, 0},
    {"dbpassword", store_str, &R_CAT.db_password, 0, 0, 0},
    {"user", store_str, &R_CAT.db_user, 0, 0, 0},
    {"dbname", store_str, &R_CAT.db_name, 0, RI_REQUIRED, 0},
    {"dbsocket", store_str, &R_CAT.db_socket, 0, 0, 0},
    {"multipleconnections", store_bit, &R_CAT.multiple_connections, 1, RI_HAS_DEFAULT, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

#define R_SCH res_all.res_sch
RES_ITEM sch_items[] = {
    {"name", store_name, &R_SCH.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_SCH.hdr.description, 0, 0, 0},
    {"run", store_run, &R_SCH.run, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

#define R_FS res_all.res_fs
// Include and Exclude share store_inc and have the whole record as target; the code column (0 or
// 1) tells the routine which kind of block it reads. A brace block follows the keyword, hence no
// equals sign.
RES_ITEM fs_items[] = {
    {"name", store_name, &R_FS.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_FS.hdr.description, 0, 0, 0},
    {"include", store_inc, &R_FS, 0, RI_NO_EQUALS, 0},
    {"exclude", store_inc, &R_FS, 1, RI_NO_EQUALS, 0},
    {"ignorefilesetchanges", store_bool, &R_FS.ignore_fileset_changes, 0, RI_HAS_DEFAULT, 0},
    {"enablevss", store_bool, &R_FS.enable_vss, 0, RI_HAS_DEFAULT, 1},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

#define R_POOL res_all.res_pool
// "nextpool" may name a Pool that comes later in the file, or one that points back to this one, so
// it is resolved in pass 2 and the dump code must cope with cycles. The retention default of
// 31536000 seconds is 365 days.
RES_ITEM pool_items[] = {
    {"name", store_name, &R_POOL.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_POOL.hdr.description, 0, 0, 0},
    {"pooltype", store_strname, &R_POOL.pool_type, 0, RI_REQUIRED, 0},
    {"labelformat", store_strname, &R_POOL.label_format, 0, 0, 0},
    {"labeltype", store_label, &R_POOL.label_type, 0, 0, 0},
    {"cleaningprefix", store_strname, &R_POOL.cleaning_prefix, 0, 0, 0},
    {"usecatalog", store_bool, &R_POOL.use_catalog, 0, RI_HAS_DEFAULT, 1},
    {"usevolumeonce", store_bool, &R_POOL.use_volume_once, 0, 0, 0},
    {"purgeoldestvolume", store_bool, &R_POOL.purge_oldest_volume, 0, 0, 0},
    {"recycleoldestvolume", store_bool, &R_POOL.recycle_oldest_volume, 0, 0, 0},
    {"recyclecurrentvolume", store_bool, &R_POOL.recycle_current_volume, 0, 0, 0},
    {"maximumvolumes", store_pint, &R_POOL.max_volumes, 0, 0, 0},
    {"maximumvolumejobs", store_pint, &R_POOL.max_vol_jobs, 0, 0, 0},
    {"maximumvolumefiles", store_pint, &R_POOL.max_vol_files, 0, 0, 0},
    {"maximumvolumebytes", store_size, &R_POOL.max_vol_bytes, 0, 0, 0},
    {"catalogfiles", store_bool, &R_POOL.catalog_files, 0, RI_HAS_DEFAULT, 1},
    {"volumeretention", store_time, &R_POOL.vol_retention, 0, RI_HAS_DEFAULT, 31536000},
    {"volumeuseduration", store_time, &R_POOL.vol_use_duration, 0, 0, 0},
    {"migrationtime", store_time, &R_POOL.migration_time, 0, 0, 0},
    {"migrationhighbytes", store_size, &R_POOL.migration_high_bytes, 0, 0, 0},
    {"migrationlowbytes", store_size, &R_POOL.migration_low_bytes, 0, 0, 0},
    {"nextpool", store_res, &R_POOL.next_pool, DIR_RES_POOL, 0, 0},
    {"storage", store_alist_res, &R_POOL.storage, DIR_RES_STORAGE, 0, 0},
    {"autoprune", store_bool, &R_POOL.auto_prune, 0, RI_HAS_DEFAULT, 1},
    {"recycle", store_bool, &R_POOL.recycle, 0, RI_HAS_DEFAULT, 1},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// Filled at run time by init_dird_config_tables. Static storage starts as zeros, so before that
// call the first row has a null keyword and the table reads as empty. The extra element leaves
// room for the closing row.
RES_ITEM dir_msgs_items[MSGS_ITEMS_COUNT + 1];

#define R_CNT res_all.res_counter
// The default maximum, 2147483647, is the largest int32_t value. "wrapcounter" refers to another
// Counter, which may be defined later in the file, so it is filled in by pass 2.
RES_ITEM counter_items[] = {
    {"name", store_name, &R_CNT.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_CNT.hdr.description, 0, 0, 0},
    {"minimum", store_int, &R_CNT.min_value, 0, 0, 0},
    {"maximum", store_pint, &R_CNT.max_value, 0, RI_HAS_DEFAULT, 2147483647},
    {"wrapcounter", store_res, &R_CNT.wrap_counter, DIR_RES_COUNTER, 0, 0},
    {"catalog", store_res, &R_CNT.catalog, DIR_RES_CATALOG, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

#define R_CON res_all.res_con
// The ACL rows all target the same array of lists; the code column is the slot that store_acl
// fills. A new ACL needs a slot below Num_ACL, as free_one releases the slots up to that bound.
RES_ITEM con_items[] = {
    {"name", store_name, &R_CON.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_CON.hdr.description, 0, 0, 0},
    {"password", store_password, &R_CON.password, 0, RI_REQUIRED, 0},
    {"jobacl", store_acl, &R_CON.acl_lists, ACL_JOB, 0, 0},
    {"clientacl", store_acl, &R_CON.acl_lists, ACL_CLIENT, 0, 0},
    {"storageacl", store_acl, &R_CON.acl_lists, ACL_STORAGE, 0, 0},
    {"scheduleacl", store_acl, &R_CON.acl_lists, ACL_SCHEDULE, 0, 0},
    {"runacl", store_acl, &R_CON.acl_lists, ACL_RUN, 0, 0},
    {"poolacl", store_acl, &R_CON.acl_lists, ACL_POOL, 0, 0},
    {"commandacl", store_acl, &R_CON.acl_lists, ACL_COMMAND, 0, 0},
    {"filesetacl", store_acl, &R_CON.acl_lists, ACL_FILESET, 0, 0},
    {"catalogacl", store_acl, &R_CON.acl_lists, ACL_CATALOG, 0, 0},
    {"whereacl", store_acl, &R_CON.acl_lists, ACL_WHERE, 0, 0},
    {"tlsenable", store_bool, &R_CON.tls_enable, 0, 0, 0},
    {"tlsrequire", store_bool, &R_CON.tls_require, 0, 0, 0},
    {"tlsverifypeer", store_bool, &R_CON.tls_verify_peer, 0, RI_HAS_DEFAULT, 1},
    {"tlscacertificatefile", store_dir, &R_CON.tls_ca_certificate_file, 0, 0, 0},
    {"tlscacertificatedir", store_dir, &R_CON.tls_ca_certificate_dir, 0, 0, 0},
    {"tlscertificate", store_dir, &R_CON.tls_certificate, 0, 0, 0},
    {"tlskey", store_dir, &R_CON.tls_key, 0, 0, 0},
    {"tlsdhfile", store_dir, &R_CON.tls_dh_file, 0, 0, 0},
    {"tlsallowedcn", store_alist_str, &R_CON.tls_allowed_cn, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

namespace {
// The RunScript block being parsed; its strings pass to the entry made from it.
RUNSCRIPT res_runscript;
}  // namespace

// The targets lie in res_runscript, not in the parse buffer. Row numbers here are not row numbers
// of job_items, so these routines must not call set_item_present: command, row 0, would mark the
// Job's "name" as given. The required flag on "command" is enforced by hand in store_runscript.
RES_ITEM runscript_items[] = {
    {"command", store_runscript_cmd, &res_runscript, 0, RI_REQUIRED, 0},
    {"target", store_runscript_target, &res_runscript, 0, 0, 0},
    {"runsonsuccess", store_runscript_bool, &res_runscript.on_success, 0, 0, 0},
    {"runsonfailure", store_runscript_bool, &res_runscript.on_failure, 0, 0, 0},
    {"abortjobonerror", store_runscript_bool, &res_runscript.abort_on_error, 0, 0, 0},
    {"runswhen", store_runscript_when, &res_runscript.when, 0, 0, 0},
    {"runsonclient", store_runscript_target, &res_runscript, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// "jobdefs" reuses the Job table. "device" has no table because its records come from
// store_device. A new kind also needs a member in URES and a branch in record_size, free_one and
// dird_dump_resource, plus one in complete_record if it has references or lists.
const RES_KIND_ENTRY dir_res_kinds[] = {
    {"director", dir_items, DIR_RES_DIRECTOR},
    {"client", cli_items, DIR_RES_CLIENT},
    {"job", job_items, DIR_RES_JOB},
    {"storage", store_items, DIR_RES_STORAGE},
    {"catalog", cat_items, DIR_RES_CATALOG},
    {"schedule", sch_items, DIR_RES_SCHEDULE},
    {"fileset", fs_items, DIR_RES_FILESET},
    {"pool", pool_items, DIR_RES_POOL},
    {"messages", dir_msgs_items, DIR_RES_MESSAGES},
    {"counter", counter_items, DIR_RES_COUNTER},
    {"console", con_items, DIR_RES_CONSOLE},
    {"jobdefs", job_items, DIR_RES_JOBDEFS},
    {"device", nullptr, DIR_RES_DEVICE},
    {nullptr, nullptr, 0},
};

// --- Level names --------------------------------------------------------------

const char* level_to_str(int level) {
  // The result points to static storage on each path, so callers may keep it and must not free it.
  // Where several rows share a level, the first one supplies the name.
  for (const LEVEL_ENTRY* l = joblevels; l->level_name; l++) {
    if (l->level == level) return l->level_name;
  }
  // Unlisted letters get a text of their own made once, so that no caller's
  // text is overwritten by another thread's call.
  static char unknown[256][16];
  // Threads that arrive while the table is being filled wait in call_once, so none reads a
  // half-written text. An unlisted 33, for example, gives "! (33)".
  static std::once_flag once;
  std::call_once(once, [] {
    for (int c = 0; c < 256; c++) snprintf(unknown[c], sizeof(unknown[c]), "%c (%d)", c, c);
  });
  // The bounds keep the index inside the 256 rows; a negative or larger level gets the constant
  // text below.
  if (level >= 0 && level < 256) return unknown[level];
  return "unknown level";
}

// --- Director store routines ------------------------------------------------

// Storage "device": pass 1 makes a device record for every name of the
// list (two Storages naming one device share it), pass 2 lists them.
void store_device(LEX* lc, RES_ITEM* item, int index, int pass) {
  // By pass 2 the device records exist, whichever Storage named them first, so the ordinary list
  // routine can look them up like any other reference.
  if (pass != 1) {
    store_alist_res(lc, item, index, pass);
    return;
  }
  for (;;) {
    if (!conf_get_token(lc, T_NAME_WORD)) return;
    // A name that already has a record is passed over without an error, which is how two Storages,
    // or a repeated name in one list, come to share one record.
    if (!GetResWithName(DIR_RES_DEVICE, lc->str)) {
      // Zeroed memory matters: apart from the header fields set below, the state that the dump
      // prints (writers, open, labeled and so on) starts at zero.
      STORE_DEVICE* dev = (STORE_DEVICE*)bcalloc(1, sizeof(STORE_DEVICE));
      // The name must be a copy, because the lexer's string changes with the next token while the
      // record lives as long as the configuration. free_one releases it.
      dev->hdr.name = bstrdup(lc->str);
      dev->hdr.res_type = DIR_RES_DEVICE;
      dev->hdr.ref_count = 1;
      // Has to be asked before the append, after which the list is no longer empty. It affects
      // nothing but the debug text.
      bool first = GetNextRes(DIR_RES_DEVICE, nullptr) == nullptr;
      append_resource(DIR_RES_DEVICE, &dev->hdr);
      if (first) {
        Dmsg(900, "Inserting first %s res: %s index=%d\n", res_to_str(DIR_RES_DEVICE),
             dev->hdr.name, index);
      } else {
        Dmsg(900, "Inserting %s res: %s index=%d pass=%d\n", res_to_str(DIR_RES_DEVICE),
             dev->hdr.name, index, pass);
      }
    }
    // This looks ahead and leaves the comma in the input, so it must be read away before the next
    // name is fetched.
    if (!conf_list_continues(lc)) break;
    lex_get_token(lc, T_ANY);  // the comma
  }
  // Marks the row as given, so that the required "device" item passes the check in
  // dird_save_resource.
  set_item_present(index);
  scan_to_eol(lc);
}

namespace {

// Shared by the routines whose table is a plain KEYWORD_VALUE list. The target must be an int32_t,
// as the value is written through that type. On an unknown word the target keeps its old value and
// the row is not marked as given.
void store_keyword(LEX* lc, RES_ITEM* item, int index, const KEYWORD_VALUE* table,
                   const char* what) {
  if (!conf_get_token(lc, T_NAME_WORD)) return;
  int32_t value;
  if (!find_keyword_value(table, lc->str, &value)) {
    scan_err2(lc, "Expected a %s keyword, got: %s", what, lc->str);
    return;
  }
  *(int32_t*)item->target = value;
  set_item_present(index);
  scan_to_eol(lc);
}

// The list is created with the first script, so a Job without scripts keeps a null pointer. The
// list does not own its entries: free_one hands it to free_runscripts, which a plain delete of the
// list could not replace.
void add_runscript(alist** list, RUNSCRIPT* script) {
  if (!*list) *list = new alist(10, not_owned_by_alist);
  (*list)->append(script);
}

}  // namespace

// Runs alike in both passes; the value that counts is the one in the buffer when pass 1 saves the
// record, since complete_record does not copy JobType.
void store_jobtype(LEX* lc, RES_ITEM* item, int index, int pass) {
  store_keyword(lc, item, index, jobtypes, "Job Type");
}

// Cannot use store_keyword because the level table has another row type. The level is accepted
// without a look at the job's type, which may not have been read yet when "level" comes first in
// the resource.
void store_level(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_NAME_WORD)) return;
  for (const LEVEL_ENTRY* l = joblevels; l->level_name; l++) {
    if (strcasecmp(l->level_name, lc->str) == 0) {
      *(int32_t*)item->target = l->level;
      set_item_present(index);
      scan_to_eol(lc);
      return;
    }
  }
  scan_err1(lc, "Expected a Job Level keyword, got: %s", lc->str);
}

// apply_dird_default recognises the "replace" row by the address of this routine. Another row that
// used it with a default would get that default written as an int32_t too.
void store_replace(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_NAME_WORD)) return;
  int32_t value;
  if (!find_keyword_value(ReplaceOptions, lc->str, &value)) {
    scan_err1(lc, "Expected a Restore replacement option, got: %s", lc->str);
    return;
  }
  *(int32_t*)item->target = value;
  set_item_present(index);
  scan_to_eol(lc);
}

// An unknown word is reported with the table's description, "Migration Job Type", in the message.
void store_migtype(LEX* lc, RES_ITEM* item, int index, int pass) {
  store_keyword(lc, item, index, migtypes, "Migration Job Type");
}

// Console access lists: a comma list of strings on one line.
void store_acl(LEX* lc, RES_ITEM* item, int index, int pass) {
  // The target is the start of the array of lists, not a single list; the slot is chosen by
  // item->code below.
  alist** lists = (alist**)item->target;
  for (;;) {
    int token;
    if (!conf_get_token(lc, T_ANY_STRING, &token)) return;
    // The lists go into the record with the pass 1 copy of the buffer, and complete_record does
    // not carry them over later. Pass 2 therefore walks the same tokens for their syntax and
    // stores nothing.
    if (pass == 1) {
      if (!lists[item->code]) {
        lists[item->code] = new alist(10, owned_by_alist);
        Dmsg(900, "Defined new ACL alist at %d\n", item->code);
      }
      // The list owns its strings, so it is given a copy; the lexer's own string is replaced by
      // the next token read just below.
      lists[item->code]->append(bstrdup(lc->str));
      Dmsg(900, "Appended to %d %s\n", item->code, lc->str);
    }
    if (!conf_get_token(lc, T_ANY, &token)) return;
    if (token == T_LIST_COMMA) continue;
    // The end of the line has been consumed here, so there is no scan_to_eol as in the other
    // routines: that would read on into the following line.
    if (token == T_END_OF_LINE || token == T_END_OF_FILE) break;
    scan_err1(lc, "expected a comma or end of line, got: %s", lc->str);
    return;
  }
  set_item_present(index);
}

// The five shortcut directives (runbeforejob, runafterjob, ...).
void store_short_runscript(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_ANY_STRING)) return;
  // RunScripts reaches the stored record through complete_record in pass 2, which overwrites the
  // pointer there. A script made in pass 1 would be lost at that point, so pass 1 just reads over
  // the value.
  if (pass == 2) {
    RUNSCRIPT* script = new_runscript();
    script->set_command(lc->str);
    // The directives share this routine and differ by keyword alone, so the strings compared here
    // must match those in job_items. A new shortcut without a branch of its own would fall into
    // the last one and act as "clientrunafterjob".
    const char* kw = item->keyword;
    if (strcasecmp(kw, "runbeforejob") == 0) {
      script->when = SCRIPT_Before;
      script->set_target("");
      // Set for the two "before" shortcuts; the "after" ones leave the value that new_runscript
      // gave.
      script->abort_on_error = true;
    } else if (strcasecmp(kw, "runafterjob") == 0) {
      script->when = SCRIPT_After;
      script->set_target("");
      // Both flags are written, whatever new_runscript sets, so that "runafterjob" and
      // "runafterfailedjob" split the outcomes: a job that succeeds selects the first, a job that
      // fails the second.
      script->on_success = true;
      script->on_failure = false;
    } else if (strcasecmp(kw, "runafterfailedjob") == 0) {
      script->when = SCRIPT_After;
      script->set_target("");
      script->on_failure = true;
      script->on_success = false;
    } else if (strcasecmp(kw, "clientrunbeforejob") == 0) {
      script->when = SCRIPT_Before;
      // "%c" is the same target that "RunsOnClient = yes" gives in a runscript block.
      script->set_target("%c");
      script->abort_on_error = true;
      // Distinguishes a script made by a client shortcut from one written as a block with the same
      // target and timing; store_runscript does not set it.
      script->client_short_form = true;
    } else {  // clientrunafterjob
      script->when = SCRIPT_After;
      script->set_target("%c");
      script->on_success = true;
      script->on_failure = false;
      script->client_short_form = true;
    }
    add_runscript((alist**)item->target, script);
  }
  scan_to_eol(lc);
}

void store_runscript_cmd(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_ANY_STRING)) return;
  // Stored in pass 2 alone, the pass in which store_runscript turns the block into a list entry.
  if (pass == 2) ((RUNSCRIPT*)item->target)->set_command(lc->str);
  scan_to_eol(lc);
}

void store_runscript_target(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_ANY_STRING)) return;
  // A client name can be looked up in pass 2 alone: in pass 1 the Client may stand further down in
  // the file and have no record yet.
  if (pass == 2) {
    RUNSCRIPT* script = (RUNSCRIPT*)item->target;
    if (strcmp(lc->str, "%c") == 0) {
      script->set_target(lc->str);
    } else if (strcasecmp(lc->str, "yes") == 0) {
      script->set_target("%c");
    } else if (strcasecmp(lc->str, "no") == 0) {
      script->set_target("");
    } else {
      // The name is checked at parse time so that a misspelt Client stops the configuration from
      // loading, not the script when its job runs.
      if (!GetResWithName(DIR_RES_CLIENT, lc->str)) {
        scan_err3(lc, "Could not find config Resource %s referenced on line %d : %s\n", lc->str,
                  lc->line_no, lc->line);
        return;
      }
      // Kept as a name, not as a pointer to the Client record.
      script->set_target(lc->str);
    }
  }
  scan_to_eol(lc);
}

void store_runscript_bool(LEX* lc, RES_ITEM* item, int index, int pass) {
  // The target must be a real bool inside res_runscript. Storing in both passes does no harm, as
  // store_runscript resets the block at its start.
  if (!conf_get_yes_no(lc, (bool*)item->target)) return;
  scan_to_eol(lc);
}

void store_runscript_when(LEX* lc, RES_ITEM* item, int index, int pass) {
  if (!conf_get_token(lc, T_NAME_WORD)) return;
  // The "when" field is written as an int, unlike the flags handled by store_runscript_bool. A
  // word that is not recognised leaves it unchanged.
  int* target = (int*)item->target;
  if (strcasecmp(lc->str, "before") == 0) {
    *target = SCRIPT_Before;
  } else if (strcasecmp(lc->str, "after") == 0) {
    *target = SCRIPT_After;
  } else if (strcasecmp(lc->str, "always") == 0) {
    *target = SCRIPT_Any;
  } else {
    scan_err2(lc, "Expect %s, got: %s", "Before, After or Always", lc->str);
    return;
  }
  scan_to_eol(lc);
}

// "runscript { ... }": a block of RunScript directives.
void store_runscript(LEX* lc, RES_ITEM* item, int index, int pass) {
  int token;
  // Drops what an earlier block may have left behind, including strings, before new values come
  // in. Without it, a block that omits a directive would inherit the setting of the block before
  // it.
  res_runscript.reset_default(true);
  Dmsg(200, "store_runscript: begin store_runscript pass=%i\n", pass);
  if (!conf_get_token(lc, T_NEXT_SIGNIFICANT, &token)) return;
  if (token != T_OPEN_BRACE) {
    scan_err1(lc, "Expecting open brace. Got %s", lc->str);
    return;
  }
  for (;;) {
    if (!conf_get_token(lc, T_NEXT_SIGNIFICANT, &token)) return;
    if (token == T_CLOSE_BRACE) break;
    // Needed to end the loop: a missing closing brace would otherwise be reported merely as an
    // unexpected token.
    if (token == T_END_OF_FILE) {
      scan_err0(lc, "End of conf file reached with unclosed runscript block.");
      return;
    }
    if (token != T_IDENT) {
      scan_err1(lc, "Expecting keyword, got: %s\n", lc->str);
      return;
    }
    // The row number is passed on as the index, so it has to outlive the search loop.
    int i;
    for (i = 0; runscript_items[i].keyword; i++) {
      if (strcasecmp(runscript_items[i].keyword, lc->str) == 0) break;
    }
    if (!runscript_items[i].keyword) {
      scan_err1(lc, "Keyword %s not permitted in this resource", lc->str);
      return;
    }
    // The block keyword itself takes no equals sign, but each directive inside the block does.
    if (!conf_get_token(lc, T_NEXT_SIGNIFICANT, &token)) return;
    if (token != T_EQUAL_SIGN) {
      scan_err1(lc, "expected an equals, got: %s", lc->str);
      return;
    }
    runscript_items[i].store_routine(lc, &runscript_items[i], i, pass);
    // Store routines return nothing, so a failure shows up in the parser's error flag alone.
    // Without this test the loop would go on reading tokens after a rejected value and report
    // follow-up errors.
    if (conf_error_seen()) return;
  }
  if (pass == 2) {
    // Takes the place of the required-item check, which knows the Job's own rows but not those of
    // the block. It has to wait for pass 2, because pass 1 does not store the command.
    if (!res_runscript.command) {
      scan_err2(lc, "%s item is required in %s resource, but not found.\n", "command",
                "runscript");
      return;
    }
    // A block without a target runs on the job's client: one holding nothing but a Command gets
    // "%c" here.
    if (!res_runscript.target) res_runscript.set_target("%c");
    RUNSCRIPT* script = (RUNSCRIPT*)bmalloc(sizeof(RUNSCRIPT));
    *script = res_runscript;  // takes over the strings
    // The false keeps the strings alive, since the new entry now points to them. Passing true here
    // would leave that entry with freed memory.
    res_runscript.reset_default(false);
    add_runscript((alist**)item->target, script);
  }
  scan_to_eol(lc);
  // The index here is that of the "runscript" row in the Job's table, not a row of the block.
  set_item_present(index);
}

// --- Parser hooks -------------------------------------------------------------

namespace {

// Gives the number of bytes that pass 1 copies out of the parse buffer. Zero stands for an unknown
// kind, which dird_save_resource reports as an error.
size_t record_size(int type) {
  switch (type) {
    case DIR_RES_DIRECTOR: return sizeof(DIRECTOR);
    case DIR_RES_CLIENT: return sizeof(CLIENT);
    case DIR_RES_JOB:
    case DIR_RES_JOBDEFS: return sizeof(JOB);
    case DIR_RES_STORAGE: return sizeof(STORE);
    case DIR_RES_CATALOG: return sizeof(CATALOG);
    case DIR_RES_SCHEDULE: return sizeof(SCHEDULE);
    case DIR_RES_FILESET: return sizeof(FILESET);
    case DIR_RES_POOL: return sizeof(POOL);
    case DIR_RES_MESSAGES: return sizeof(MSGS);
    case DIR_RES_COUNTER: return sizeof(COUNTER);
    case DIR_RES_CONSOLE: return sizeof(CONSOLE);
    case DIR_RES_DEVICE: return sizeof(STORE_DEVICE);
    default: return 0;
  }
}

// Each text must hold exactly one %s, for the resource name. Catalogs, FileSets and Messages have
// no text of their own and use the general one.
const char* missing_record_message(int type) {
  switch (type) {
    case DIR_RES_DIRECTOR: return "Cannot find Director resource %s\n";
    case DIR_RES_CLIENT: return "Cannot find Client resource %s\n";
    case DIR_RES_JOB:
    case DIR_RES_JOBDEFS: return "Cannot find Job resource %s\n";
    case DIR_RES_STORAGE: return "Cannot find Storage resource %s\n";
    case DIR_RES_SCHEDULE: return "Cannot find Schedule resource %s\n";
    case DIR_RES_POOL: return "Cannot find Pool resource %s\n";
    case DIR_RES_COUNTER: return "Cannot find Counter resource %s\n";
    case DIR_RES_CONSOLE: return "Cannot find Console resource %s\n";
    default: return "Cannot find resource %s\n";
  }
}

// Copies the references and lists that only pass 2 resolves into the record
// stored in pass 1; the parse buffer gives them up.
void complete_record(int type, RES* res) {
  // Two kinds of field are handled here. References to other resources are simply copied, as the
  // registry owns their targets. Lists and chains change owner, so the buffer's pointer is set to
  // null; otherwise the record and the buffer would both lay claim to the same list.
  switch (type) {
    case DIR_RES_DIRECTOR: {
      DIRECTOR* d = (DIRECTOR*)res;
      d->messages = R_DIR.messages;
      // The stored pointer is overwritten without a look at its old value, so the lists moved here
      // are expected to be built in pass 2 alone.
      d->tls_allowed_cn = R_DIR.tls_allowed_cn;
      R_DIR.tls_allowed_cn = nullptr;
      break;
    }
    case DIR_RES_CLIENT:
      ((CLIENT*)res)->catalog = R_CLI.catalog;
      break;
    case DIR_RES_JOB:
    case DIR_RES_JOBDEFS: {
      JOB* j = (JOB*)res;
      j->messages = R_JOB.messages;
      j->schedule = R_JOB.schedule;
      j->client = R_JOB.client;
      j->fileset = R_JOB.fileset;
      j->storage = R_JOB.storage;
      j->pool = R_JOB.pool;
      j->full_pool = R_JOB.full_pool;
      j->inc_pool = R_JOB.inc_pool;
      j->diff_pool = R_JOB.diff_pool;
      j->verify_job = R_JOB.verify_job;
      // Just the link is stored; what a Job inherits from its JobDefs is worked out later, when
      // the resources are checked.
      j->jobdefs = R_JOB.jobdefs;
      j->run_cmds = R_JOB.run_cmds;
      j->RunScripts = R_JOB.RunScripts;
      // A pointer left in the buffer would be seen by the next Job or JobDefs, whose entries could
      // then be appended to this Job's list.
      R_JOB.storage = nullptr;
      R_JOB.run_cmds = nullptr;
      R_JOB.RunScripts = nullptr;
      break;
    }
    case DIR_RES_STORAGE:
      ((STORE*)res)->device = R_STORE.device;
      R_STORE.device = nullptr;
      break;
    case DIR_RES_SCHEDULE:
      ((SCHEDULE*)res)->run = R_SCH.run;
      R_SCH.run = nullptr;
      break;
    case DIR_RES_POOL:
      ((POOL*)res)->next_pool = R_POOL.next_pool;
      ((POOL*)res)->storage = R_POOL.storage;
      R_POOL.storage = nullptr;
      break;
    case DIR_RES_COUNTER:
      ((COUNTER*)res)->wrap_counter = R_CNT.wrap_counter;
      ((COUNTER*)res)->catalog = R_CNT.catalog;
      break;
    case DIR_RES_CONSOLE:
      ((CONSOLE*)res)->tls_allowed_cn = R_CON.tls_allowed_cn;
      R_CON.tls_allowed_cn = nullptr;
      break;
    default:
      // Catalogs, FileSets and Messages have nothing to complete: their contents were stored with
      // the pass 1 copy.
      break;
  }
}

// Deleting a null pointer does nothing in C++, so optional lists can be passed without a test.
// Whether the entries go too depends on the ownership the list was created with.
void free_alist(alist* list) { delete list; }

// Releases what the record owns and then the record. References such as messages, catalog, pool or
// client are left alone, because those records are in the registry and are freed in their own
// turn; freeing them here would free them twice.
void free_one(RES* res, int type) {
  switch (type) {
    case DIR_RES_DIRECTOR: {
      DIRECTOR* d = (DIRECTOR*)res;
      free_addresses(d->addresses);
      bfree(d->password);
      bfree(d->query_file);
      bfree(d->working_directory);
      bfree(d->scripts_directory);
      bfree(d->pid_directory);
      bfree(d->subsys_directory);
      bfree(d->tls_ca_certificate_file);
      bfree(d->tls_ca_certificate_dir);
      bfree(d->tls_certificate);
      bfree(d->tls_key);
      bfree(d->tls_dh_file);
      free_alist(d->tls_allowed_cn);
      free_tls_context(d->tls_context);
      break;
    }
    case DIR_RES_CLIENT: {
      CLIENT* c = (CLIENT*)res;
      bfree(c->address);
      free_alist(c->retired_addresses);
      bfree(c->password);
      bfree(c->tls_ca_certificate_file);
      bfree(c->tls_ca_certificate_dir);
      bfree(c->tls_certificate);
      bfree(c->tls_key);
      free_tls_context(c->tls_context);
      break;
    }
    case DIR_RES_STORAGE: {
      STORE* s = (STORE*)res;
      bfree(s->address);
      bfree(s->password);
      bfree(s->media_type);
      // Drops the list, not the devices: those are records of their own kind and may be shared
      // with another Storage.
      free_alist(s->device);
      bfree(s->tls_ca_certificate_file);
      bfree(s->tls_ca_certificate_dir);
      bfree(s->tls_certificate);
      bfree(s->tls_key);
      free_tls_context(s->tls_context);
      break;
    }
    case DIR_RES_CATALOG: {
      CATALOG* c = (CATALOG*)res;
      bfree(c->db_address);
      bfree(c->db_socket);
      bfree(c->db_password);
      bfree(c->db_user);
      bfree(c->db_name);
      break;
    }
    case DIR_RES_POOL: {
      POOL* p = (POOL*)res;
      bfree(p->pool_type);
      bfree(p->label_format);
      bfree(p->cleaning_prefix);
      free_alist(p->storage);
      break;
    }
    case DIR_RES_MESSAGES: {
      free_msgs_res((MSGS*)res);  // the destinations and both commands
      break;
    }
    case DIR_RES_CONSOLE: {
      CONSOLE* c = (CONSOLE*)res;
      bfree(c->password);
      // Slots without an ACL directive are null, which free_alist accepts.
      for (int i = 0; i < Num_ACL; i++) free_alist(c->acl_lists[i]);
      bfree(c->tls_ca_certificate_file);
      bfree(c->tls_ca_certificate_dir);
      bfree(c->tls_certificate);
      bfree(c->tls_key);
      bfree(c->tls_dh_file);
      free_alist(c->tls_allowed_cn);
      free_tls_context(c->tls_context);
      break;
    }
    case DIR_RES_JOB:
    case DIR_RES_JOBDEFS: {
      JOB* j = (JOB*)res;
      bfree(j->where);
      bfree(j->bootstrap);
      bfree(j->write_bootstrap);
      bfree(j->selection_pattern);
      // The list does not own the scripts, so free_alist would leave them and their strings
      // behind.
      free_runscripts(j->RunScripts);
      free_alist(j->storage);
      free_alist(j->run_cmds);
      break;
    }
    case DIR_RES_SCHEDULE:
      free_run_chain(((SCHEDULE*)res)->run);
      break;
    case DIR_RES_FILESET: {
      FILESET* fs = (FILESET*)res;
      // The elements go before the array that holds their pointers. With no Include block the
      // count is zero and the loop does not run.
      for (int i = 0; i < fs->num_includes; i++) free_incexe(fs->include_items[i]);
      bfree(fs->include_items);
      for (int i = 0; i < fs->num_excludes; i++) free_incexe(fs->exclude_items[i]);
      bfree(fs->exclude_items);
      break;
    }
    default:
      break;
  }
  // The header's strings come last because they are common to each kind, and the record itself
  // must go after them, as the pointers are read from it.
  bfree(res->name);
  bfree(res->description);
  bfree(res);
}

}  // namespace

// Runs at the end of a resource, once in each pass. Pass 1 copies the buffer into a new registry
// record; pass 2 finds that record by name and adds the references that can be resolved only when
// each resource has a record. A false result means the resource was not taken.
bool dird_save_resource(LEX* lc, int type, RES_ITEM* items, int pass) {
  // A JobDefs has no required directive, and a Job's others may come from
  // its JobDefs: they are tested after inheritance, at start-up.
  if (type != DIR_RES_JOBDEFS &&
      !check_required_items(lc, type, items, type == DIR_RES_JOB ? 1 : -1,
                            "%s item is required in %s resource, but not found.\n",
                            "Too many items in %s resource\n")) {
    return false;
  }
  size_t size = record_size(type);
  // Tested before the copy, so that an unknown kind is reported and not stored as an empty record.
  if (size == 0) {
    scan_err1(lc, "Unknown resource type %d in save_resource.\n", type);
    return false;
  }
  if (pass == 1) {
    // As in store_device, this must be read before the new record joins the list.
    bool first = GetNextRes(type, nullptr) == nullptr;
    RES* res = save_parse_buffer(
        lc, type, size, "Attempt to define second %s resource named \"%s\" is not permitted.\n");
    // Null is returned for a second resource of the same kind and name; the message with the name
    // is handed over above.
    if (!res) return false;
    if (first) {
      Dmsg(900, "Inserting first %s res: %s index=%d\n", res_to_str(type), res->name, 0);
    } else {
      Dmsg(900, "Inserting %s res: %s index=%d pass=%d\n", res_to_str(type), res->name, 0,
            pass);
    }
    return true;
  }
  // The buffer was filled afresh in this pass, so the name is what ties it to the record from pass
  // 1.
  RES* res = find_saved_record(lc, type, missing_record_message(type));
  if (!res) return false;
  complete_record(type, res);
  // Must follow complete_record, which still takes lists out of the buffer and clears their
  // pointers there; releasing first would lose them.
  release_parse_buffer(type);
  return true;
}

// Frees a whole chain of one kind, not a single record. A null chain is accepted and does nothing.
void dird_free_resource(RES* res, int type) {
  while (res) {
    // Read before free_one, which frees the memory the link is stored in.
    RES* next = res->next;
    // free_one would treat a record of an unknown kind as a bare header, so the chain is left
    // untouched instead.
    if (type < DIR_RES_FIRST || type > DIR_RES_LAST) {
      printf("Unknown resource type %d in free_resource.\n", type);
      return;
    }
    free_one(res, type);
    res = next;
  }
}

namespace {

// Clears the parse state that lives outside the parse buffer: the half-read runscript block with
// its strings, and what the FileSet parser holds.
void abort_dird_parse() {
  res_runscript.reset_default(true);
  abort_fileset_parse();
}

// The Job's replace option is the only Director row with a default whose
// routine is the Director's own.
void apply_dird_default(RES_ITEM* item, int pass) {
  // Writes the default from the row, 'a' in job_items, so a Job that says nothing about replacing
  // files ends up with "always". Rows with other routines are left untouched.
  if (item->store_routine == store_replace) *(int32_t*)item->target = item->default_value;
}

// The buffer is passed as its header plus the size of the whole union, so the parser can handle it
// without knowing the Director's record types.
const RES_TABLES dird_tables = {
    dir_res_kinds, DIR_RES_FIRST, DIR_RES_LAST, &res_all.hdr, sizeof(res_all),
    dird_save_resource, dird_free_resource, dird_dump_resource, abort_dird_parse,
    apply_dird_default,
};

}  // namespace

// Has to run before a configuration is parsed. The Messages table is filled first, so it is
// complete by the time the parser can reach it through dir_res_kinds.
void init_dird_config_tables() {
  init_msgs_items(dir_msgs_items, &res_all.res_msgs);
  set_res_tables(&dird_tables);
}

// --- Dump ("show") ------------------------------------------------------------

namespace {

// For optional strings: passing a null pointer to a %s conversion is undefined.
const char* none_if_null(const char* s) { return s ? s : "*None*"; }

// Prints the numbers of the set bits as they are, counted from 0. With bits 1 and 13 set in the
// hour map the line reads "hour=1 13 ". An empty map gives the label alone.
void dump_bits(RES_SENDIT sendit, void* ctx, const char* label, const uint8_t* map, int nbits) {
  sendit(ctx, "%s", label);
  for (int i = 0; i < nbits; i++) {
    if (run_bit_is_set(i, map)) sendit(ctx, "%d ", i);
  }
  sendit(ctx, "\n");
}

// Prints a referred resource alone after `prefix`; nothing when it is null.
// References may form cycles (two Pools naming each other as next pool), so
// nesting stops at a fixed depth instead of recursing without end.
thread_local int dump_depth = 0;
// Take Pools A and B that name each other as next pool. Dumping A prints B, A, B and so on in full
// eight times; the ninth nested call finds dump_depth at 8 and prints just "B ...".
constexpr int kMaxDumpDepth = 8;

void dump_nested(int type, const void* res, RES_SENDIT sendit, void* ctx, const char* prefix) {
  if (!res) return;
  sendit(ctx, "%s", prefix);
  // Tested after the prefix is out, so the shortened form still makes one complete line.
  if (dump_depth >= kMaxDumpDepth) {
    sendit(ctx, "%s ...\n", ((const RES*)res)->name);
    return;
  }
  dump_depth++;
  // The negative type asks for this record alone. With a positive one, each reference would also
  // print the records that follow it in its chain.
  dird_dump_resource(-type, (RES*)res, sendit, ctx);
  dump_depth--;
}

// A null list, meaning no Storage directive, prints nothing.
void dump_storage_list(alist* list, RES_SENDIT sendit, void* ctx) {
  if (!list) return;
  for (int i = 0; i < list->size(); i++) {
    dump_nested(DIR_RES_STORAGE, (RES*)list->get(i), sendit, ctx, "  --> ");
  }
}

// The list must not be null, so callers with an optional list test it first. The format must hold
// exactly one %s, for the entry.
void dump_list_lines(alist* list, const char* fmt, RES_SENDIT sendit, void* ctx) {
  for (int i = 0; i < list->size(); i++) sendit(ctx, fmt, (const char*)list->get(i));
}

void dump_fileset(FILESET* fs, RES_SENDIT sendit, void* ctx) {
  sendit(ctx, "FileSet: name=%s\n", fs->hdr.name);
  for (int i = 0; i < fs->num_includes; i++) {
    INCEXE* incexe = fs->include_items[i];
    for (int j = 0; j < incexe->num_options; j++) {
      INCOPTS* fo = incexe->options[j];
      // Each option block is expected to have its lists in place, even if empty: they are walked
      // here without a null test, unlike the names, the reader and the writer.
      sendit(ctx, "      O %s\n", fo->opts);
      // The letter decides how the base-name patterns are labelled: an option string with 'W' in
      // it gives "WB" lines, one without gives "WF", the same label as the plain file patterns
      // above.
      bool enhanced_wild = strchr(fo->opts, 'W') != nullptr;
      dump_list_lines(fo->regex, "      R %s\n", sendit, ctx);
      dump_list_lines(fo->regexdir, "      RD %s\n", sendit, ctx);
      dump_list_lines(fo->regexfile, "      RF %s\n", sendit, ctx);
      dump_list_lines(fo->wild, "      W %s\n", sendit, ctx);
      dump_list_lines(fo->wilddir, "      WD %s\n", sendit, ctx);
      dump_list_lines(fo->wildfile, "      WF %s\n", sendit, ctx);
      for (int k = 0; k < fo->wildbase->size(); k++) {
        sendit(ctx, "      W%c %s\n", enhanced_wild ? 'B' : 'F',
               (const char*)fo->wildbase->get(k));
      }
      dump_list_lines(fo->base, "      B %s\n", sendit, ctx);
      dump_list_lines(fo->fstype, "      X %s\n", sendit, ctx);
      dump_list_lines(fo->drivetype, "      XD %s\n", sendit, ctx);
      if (fo->reader) sendit(ctx, "      D %s\n", fo->reader);
      if (fo->writer) sendit(ctx, "      T %s\n", fo->writer);
      sendit(ctx, "      N\n");
    }
    // The closing "N" line is printed just for a non-empty name list, whereas an option block ends
    // with one in each case.
    if (incexe->names && incexe->names->size() > 0) {
      dump_list_lines(incexe->names, "      I %s\n", sendit, ctx);
      sendit(ctx, "      N\n");
    }
  }
  for (int i = 0; i < fs->num_excludes; i++) {
    INCEXE* incexe = fs->exclude_items[i];
    if (incexe->names && incexe->names->size() > 0) {
      dump_list_lines(incexe->names, "      E %s\n", sendit, ctx);
      sendit(ctx, "      N\n");
    }
  }
}

// Serves both kinds that use the JOB record; the type picks the heading word.
void dump_job(int type, JOB* job, RES_SENDIT sendit, void* ctx) {
  char ed1[50];
  sendit(ctx, "%s: name=%s JobType=%d level=%s Priority=%d Enabled=%d\n",
         type == DIR_RES_JOB ? "Job" : "JobDefs", job->hdr.name, job->JobType,
         level_to_str(job->JobLevel), job->Priority, job->enabled);
  sendit(ctx, "     MaxJobs=%u Resched=%d Times=%d Interval=%s Spool=%d WritePartAfterJob=%d\n",
         job->max_concurrent_jobs, job->reschedule_on_error, job->reschedule_times,
         edit_uint64_with_commas((uint64_t)job->reschedule_interval, ed1), job->spool_data,
         job->write_part_after_job);
  // The selection type has a meaning just for jobs that choose other jobs to work on, so it is
  // left out for the rest.
  if (job->JobType == JOBTYPE_MIGRATE || job->JobType == JOBTYPE_COPY || job->JobType == JOBTYPE_ARCHIVE) {
    sendit(ctx, "     SelectionType=%d\n", job->selection_type);
  }
  dump_nested(DIR_RES_CLIENT, job->client, sendit, ctx, "  --> ");
  dump_nested(DIR_RES_FILESET, job->fileset, sendit, ctx, "  --> ");
  dump_nested(DIR_RES_SCHEDULE, job->schedule, sendit, ctx, "  --> ");
  if (job->where) sendit(ctx, "  --> Where=%s\n", job->where);
  if (job->bootstrap) sendit(ctx, "  --> Bootstrap=%s\n", job->bootstrap);
  if (job->write_bootstrap) sendit(ctx, "  --> WriteBootstrap=%s\n", job->write_bootstrap);
  dump_storage_list(job->storage, sendit, ctx);
  // Null when the Job has no scripts, as add_runscript creates the list with the first one.
  if (job->RunScripts) {
    for (int i = 0; i < job->RunScripts->size(); i++) {
      RUNSCRIPT* script = (RUNSCRIPT*)job->RunScripts->get(i);
      sendit(ctx, " --> RunScript\n");
      sendit(ctx, "  --> Command=%s\n", none_if_null(script->command));
      sendit(ctx, "  --> Target=%s\n", none_if_null(script->target));
      sendit(ctx, "  --> RunOnSuccess=%u\n", script->on_success);
      sendit(ctx, "  --> RunOnFailure=%u\n", script->on_failure);
      sendit(ctx, "  --> AbortJobOnError=%u\n", script->abort_on_error);
      sendit(ctx, "  --> RunWhen=%u\n", script->when);
    }
  }
  // The pools are printed one after the other even if they are the same, so a Pool named both as
  // the default and as the Full pool appears twice.
  dump_nested(DIR_RES_POOL, job->pool, sendit, ctx, "  --> ");
  dump_nested(DIR_RES_POOL, job->full_pool, sendit, ctx, "  --> ");
  dump_nested(DIR_RES_POOL, job->inc_pool, sendit, ctx, "  --> ");
  dump_nested(DIR_RES_POOL, job->diff_pool, sendit, ctx, "  --> ");
  dump_nested(type, job->verify_job, sendit, ctx, "  --> ");
  if (job->run_cmds) dump_list_lines(job->run_cmds, "  --> Run=%s\n", sendit, ctx);
  if (job->selection_pattern) {
    sendit(ctx, "  --> SelectionPattern=%s\n", job->selection_pattern);
  }
  dump_nested(DIR_RES_MESSAGES, job->messages, sendit, ctx, "  --> ");
}

}  // namespace

void dird_dump_resource(int type, RES* res, RES_SENDIT sendit, void* ctx) {
  char ed1[50], ed2[50], ed3[50];
  // The sign of the type is the switch: a positive type prints this record and those after it, a
  // negative one this record alone, which is how dump_nested calls it.
  bool recurse = true;
  if (!res) {
    // The sign is removed here as well, since this return comes before the type is made positive
    // for the rest of the function.
    sendit(ctx, "No %s resource defined\n", res_to_str(type < 0 ? -type : type));
    return;
  }
  if (type < 0) {
    type = -type;
    recurse = false;
  }
  switch (type) {
    case DIR_RES_DIRECTOR: {
      DIRECTOR* d = (DIRECTOR*)res;
      // Each value edited within one call needs a buffer of its own, because the texts are read
      // together once the arguments are complete. Sharing ed1 would print the same time twice.
      sendit(ctx, "Director: name=%s MaxJobs=%d FDtimeout=%s SDtimeout=%s\n", d->hdr.name,
             d->max_concurrent_jobs, edit_utime(d->fd_connect_timeout, ed1, sizeof(ed1)),
             edit_utime(d->sd_connect_timeout, ed2, sizeof(ed2)));
      if (d->query_file) sendit(ctx, "   query_file=%s\n", d->query_file);
      dump_nested(DIR_RES_MESSAGES, d->messages, sendit, ctx, "  --> ");
      break;
    }
    case DIR_RES_CLIENT: {
      CLIENT* c = (CLIENT*)res;
      sendit(ctx, "Client: name=%s address=%s FDport=%d MaxJobs=%u\n", c->hdr.name, c->address,
             c->fd_port, c->max_concurrent_jobs);
      sendit(ctx, "      JobRetention=%s FileRetention=%s AutoPrune=%d\n",
             edit_utime(c->job_retention, ed1, sizeof(ed1)),
             edit_utime(c->file_retention, ed2, sizeof(ed2)), c->autoprune);
      dump_nested(DIR_RES_CATALOG, c->catalog, sendit, ctx, "  --> ");
      break;
    }
    case DIR_RES_DEVICE: {
      STORE_DEVICE* dev = (STORE_DEVICE*)res;
      sendit(ctx,
             "Device: name=%s ok=%d num_writers=%d max_writers=%d\n"
             "      reserved=%d open=%d append=%d read=%d labeled=%d offline=%d autochgr=%d\n"
             "      poolid=%s volname=%s MediaType=%s\n",
             dev->hdr.name, dev->found, dev->num_writers, dev->max_writers, dev->reserved,
             dev->open, dev->append, dev->read, dev->labeled, dev->offline, dev->autochanger,
             edit_uint64(dev->PoolId, ed1), dev->VolumeName, dev->MediaType);
      break;
    }
    case DIR_RES_STORAGE: {
      STORE* s = (STORE*)res;
      const char* devname = "*None*";
      // Shows the first device of the list alone, even when the Storage names several. Before pass
      // 2 has completed the record there may be no list, hence the null test.
      if (s->device && s->device->size() > 0) devname = ((RES*)s->device->get(0))->name;
      sendit(ctx,
             "Storage: name=%s address=%s SDport=%d MaxJobs=%u\n"
             "      DeviceName=%s MediaType=%s StorageId=%s\n",
             s->hdr.name, s->address, s->sd_port, s->max_concurrent_jobs, devname,
             none_if_null(s->media_type), edit_int64((int64_t)s->StorageId, ed1));
      break;
    }
    case DIR_RES_CATALOG: {
      CATALOG* c = (CATALOG*)res;
      // No password is printed here, nor in the other branches; keep it so when adding fields,
      // since this output goes to whoever asked for the dump.
      sendit(ctx,
             "Catalog: name=%s address=%s DBport=%d db_name=%s\n"
             "      db_user=%s MutliDBConn=%d\n",
             c->hdr.name, none_if_null(c->db_address), c->db_port, c->db_name,
             none_if_null(c->db_user), c->multiple_connections);
      break;
    }
    case DIR_RES_JOB:
    case DIR_RES_JOBDEFS:
      dump_job(type, (JOB*)res, sendit, ctx);
      break;
    case DIR_RES_FILESET:
      dump_fileset((FILESET*)res, sendit, ctx);
      break;
    case DIR_RES_SCHEDULE: {
      SCHEDULE* sch = (SCHEDULE*)res;
      sendit(ctx, "Schedule: name=%s\n", sch->hdr.name);
      // A Schedule holds a chain with one entry after another, and each is printed with its own
      // time maps and overrides.
      for (RUN* run = sch->run; run; run = run->next) {
        sendit(ctx, "  --> Run Level=%s\n", level_to_str(run->level));
        dump_bits(sendit, ctx, "      hour=", run->hour, 24);
        dump_bits(sendit, ctx, "      mday=", run->mday, 31);
        dump_bits(sendit, ctx, "      month=", run->month, 12);
        dump_bits(sendit, ctx, "      wday=", run->wday, 7);
        dump_bits(sendit, ctx, "      wom=", run->wom, 5);
        dump_bits(sendit, ctx, "      woy=", run->woy, 54);
        sendit(ctx, "      mins=%d\n", run->minute);
        dump_nested(DIR_RES_POOL, run->pool, sendit, ctx, "     --> ");
        dump_nested(DIR_RES_STORAGE, run->storage, sendit, ctx, "     --> ");
        dump_nested(DIR_RES_MESSAGES, run->msgs, sendit, ctx, "     --> ");
      }
      break;
    }
    case DIR_RES_POOL: {
      POOL* p = (POOL*)res;
      sendit(ctx, "Pool: name=%s PoolType=%s\n", p->hdr.name, p->pool_type);
      sendit(ctx, "      use_cat=%d use_once=%d cat_files=%d\n", p->use_catalog,
             p->use_volume_once, p->catalog_files);
      sendit(ctx, "      max_vols=%d auto_prune=%d VolRetention=%s\n", p->max_volumes,
             p->auto_prune, edit_utime(p->vol_retention, ed1, sizeof(ed1)));
      // ed1 can be used again because the sendit call that read its earlier text has returned.
      sendit(ctx, "      VolUse=%s recycle=%d LabelFormat=%s\n",
             edit_utime(p->vol_use_duration, ed1, sizeof(ed1)), p->recycle,
             none_if_null(p->label_format));
      sendit(ctx, "      CleaningPrefix=%s LabelType=%d\n", none_if_null(p->cleaning_prefix),
             p->label_type);
      sendit(ctx, "      RecyleOldest=%d PurgeOldest=%d MaxVolJobs=%d MaxVolFiles=%d\n",
             p->recycle_oldest_volume, p->purge_oldest_volume, p->max_vol_jobs,
             p->max_vol_files);
      // Three edited values in one call, hence the third buffer.
      sendit(ctx, "      MigTime=%s MigHiBytes=%s MigLoBytes=%s\n",
             edit_utime(p->migration_time, ed1, sizeof(ed1)),
             edit_uint64(p->migration_high_bytes, ed2), edit_uint64(p->migration_low_bytes, ed3));
      dump_nested(DIR_RES_POOL, p->next_pool, sendit, ctx, "  --> ");
      dump_storage_list(p->storage, sendit, ctx);
      break;
    }
    case DIR_RES_MESSAGES: {
      MSGS* m = (MSGS*)res;
      sendit(ctx, "Messages: name=%s\n", m->hdr.name);
      if (m->mail_command) sendit(ctx, "      mailcmd=%s\n", m->mail_command);
      if (m->operator_command) sendit(ctx, "      opcmd=%s\n", m->operator_command);
      break;
    }
    case DIR_RES_COUNTER: {
      COUNTER* c = (COUNTER*)res;
      // The current value is shown only together with a wrap counter; the shorter form leaves it
      // out.
      if (c->wrap_counter) {
        sendit(ctx, "Counter: name=%s min=%d max=%d cur=%d wrapcntr=%s\n", c->hdr.name,
               c->min_value, c->max_value, c->current_value, c->wrap_counter->hdr.name);
      } else {
        sendit(ctx, "Counter: name=%s min=%d max=%d\n", c->hdr.name, c->min_value,
               c->max_value);
      }
      dump_nested(DIR_RES_CATALOG, c->catalog, sendit, ctx, "  --> ");
      break;
    }
    case DIR_RES_CONSOLE: {
      CONSOLE* c = (CONSOLE*)res;
      sendit(ctx, "Console: name=%s SSL=%d\n", c->hdr.name, c->tls_enable);
      break;
    }
    default:
      sendit(ctx, "Unknown resource type %d in dump_resource.\n", type);
      return;
  }
  // Goes on to the next record of the same kind, calling itself once per record. dump_depth is not
  // raised on this path, so a long list of resources is not cut short by the nesting limit.
  if (recurse && res->next) dird_dump_resource(type, res->next, sendit, ctx);
}
