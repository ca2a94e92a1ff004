// Storage daemon resources: directive tables and the parser hooks.
#include "stored/stored_conf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/address_conf.h"
#include "lib/alist.h"
#include "lib/edit.h"
#include "lib/lex.h"
#include "lib/mem_pool.h"
#include "lib/message.h"
#include "lib/msg_res.h"
#include "lib/smartall.h"
#include "lib/tls.h"

namespace {

// Describes the daemon's five kinds of configuration resource to the shared parser and supplies
// the hooks that save, free and dump them. Each directive row names a store function and a target
// inside res_all, the one parse buffer whose members share the same memory, so it holds a single
// resource at a time. On pass 1 the save hook keeps the filled buffer as a record. On the later
// pass it finds that record again and moves in the pointers to other resources and the lists.
// init_stored_config_tables must run before parse_config, as WyvornMain does.
union URES {
  RES hdr;
  DIRECTOR_RES res_dir;
  STORAGE_RES res_store;
  DEVRES res_dev;
  MSGS res_msgs;
  AUTOCHANGER_RES res_changer;
};
URES res_all;


}  // namespace

// Keywords accepted by store_devtype. The row with the null name ends the table, so new types go
// above it.
const KEYWORD_VALUE dev_types[] = {
    {"file", DEV_TYPE_FILE}, {"tape", DEV_TYPE_TAPE}, {"dvd", DEV_TYPE_DVD},
    {"fifo", DEV_TYPE_FIFO}, {nullptr, 0},
};

#define R_DIR res_all.res_dir
// Peer verification defaults to 1, which affects check_tls: a Director with only tlsenable,
// tlscertificate and tlskey set is refused, because verification then asks for a CA file or a CA
// directory. Setting tlsrequire alone is enough to turn TLS on, since check_tls sets tls_enable
// from it.
RES_ITEM sd_dir_items[] = {
    {"name", store_name, &R_DIR.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_DIR.hdr.description, 0, 0, 0},
    {"password", store_password, &R_DIR.password, 0, RI_REQUIRED, 0},
    {"monitor", store_bit, &R_DIR.monitor, 1, RI_HAS_DEFAULT, 0},
    {"tlsenable", store_bit, &R_DIR.tls_enable, 1, 0, 0},
    {"tlsrequire", store_bit, &R_DIR.tls_require, 1, 0, 0},
    {"tlsverifypeer", store_bit, &R_DIR.tls_verify_peer, 1, RI_HAS_DEFAULT, 1},
    {"tlscacertificatefile", store_dir, &R_DIR.tls_ca_certificate_file, 0, 0, 0},
    {"tlscacertificatedir", store_dir, &R_DIR.tls_ca_certificate_dir, 0, 0, 0},
    {"tlscertificate", store_dir, &R_DIR.tls_certificate, 0, 0, 0},
    {"tlskey", store_dir, &R_DIR.tls_key, 0, 0, 0},
    {"tlsdhfile", store_dir, &R_DIR.tls_dh_file, 0, 0, 0},
    {"tlsallowedcn", store_alist_str, &R_DIR.tls_allowed_cn, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

#define R_STORE res_all.res_store
// The sdaddress, sdaddresses and sdport rows all fill the one list sd_addresses. If the list is
// still null after parsing, WyvornMain creates it with port 9103, so that number has to change
// there and in these rows together. maximumconcurrentjobs also sizes the listener: WyvornMain
// passes twice the value plus one, so the default of 10 gives 21.
RES_ITEM sd_store_items[] = {
    {"name", store_name, &R_STORE.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_STORE.hdr.description, 0, 0, 0},
    {"sdaddress", store_addresses_address, &R_STORE.sd_addresses, 0, RI_HAS_DEFAULT, 9103},
    {"sdaddresses", store_addresses, &R_STORE.sd_addresses, 0, RI_HAS_DEFAULT, 9103},
    {"messages", store_res, &R_STORE.messages, SD_RES_MESSAGES, 0, 0},
    {"sdport", store_addresses_port, &R_STORE.sd_addresses, 0, RI_HAS_DEFAULT, 9103},
    {"workingdirectory", store_dir, &R_STORE.working_directory, 0, RI_REQUIRED, 0},
    {"piddirectory", store_dir, &R_STORE.pid_directory, 0, RI_REQUIRED, 0},
    {"subsysdirectory", store_dir, &R_STORE.subsys_directory, 0, 0, 0},
    {"scriptsdirectory", store_dir, &R_STORE.scripts_directory, 0, 0, 0},
    {"maximumconcurrentjobs", store_pint, &R_STORE.max_concurrent_jobs, 0, RI_HAS_DEFAULT, 10},
    {"heartbeatinterval", store_time, &R_STORE.heartbeat_interval, 0, RI_HAS_DEFAULT, 0},
    {"tlsenable", store_bit, &R_STORE.tls_enable, 1, 0, 0},
    {"tlsrequire", store_bit, &R_STORE.tls_require, 1, 0, 0},
    {"tlsverifypeer", store_bit, &R_STORE.tls_verify_peer, 1, RI_HAS_DEFAULT, 1},
    {"tlscacertificatefile", store_dir, &R_STORE.tls_ca_certificate_file, 0, 0, 0},
    {"tlscacertificatedir", store_dir, &R_STORE.tls_ca_certificate_dir, 0, 0, 0},
    {"tlscertificate", store_dir, &R_STORE.tls_certificate, 0, 0, 0},
    {"tlskey", store_dir, &R_STORE.tls_key, 0, 0, 0},
    {"tlsdhfile", store_dir, &R_STORE.tls_dh_file, 0, 0, 0},
    {"tlsallowedcn", store_alist_str, &R_STORE.tls_allowed_cn, 0, 0, 0},
    {"clientconnectwait", store_time, &R_STORE.client_connect_wait, 0, RI_HAS_DEFAULT, 1800},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

#define R_DEV res_all.res_dev
// One yes/no directive kept as a single bit of the shared capabilities word. A nonzero dflt sets
// both RI_HAS_DEFAULT and the default value; a zero dflt sets neither. So "alwaysopen" ends in
// RI_HAS_DEFAULT, 1 and "labelmedia" in 0, 0.
#define CAP_ROW(kw, bit, dflt) \
  {kw, store_bit, &R_DEV.capabilities, (int32_t)(bit), (dflt) ? RI_HAS_DEFAULT : 0, (dflt)}
// Two defaults here shape start-up in device_initialization: alwaysopen is on, so a device is
// opened there unless its resource says otherwise, while automaticmount is off, so the volume
// label of an opened device is read only on request. The text directives must also appear in the
// string list of free_one.
RES_ITEM sd_dev_items[] = {
    {"name", store_name, &R_DEV.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_DEV.hdr.description, 0, 0, 0},
    {"mediatype", store_strname, &R_DEV.media_type, 0, RI_REQUIRED, 0},
    {"devicetype", store_devtype, &R_DEV.device_type, 0, 0, 0},
    {"archivedevice", store_strname, &R_DEV.archive_device, 0, RI_REQUIRED, 0},
    CAP_ROW("hardwareendoffile", CAP_EOF, 1),
    CAP_ROW("hardwareendofmedium", CAP_EOM, 1),
    CAP_ROW("backwardspacerecord", CAP_BSR, 1),
    CAP_ROW("backwardspacefile", CAP_BSF, 1),
    CAP_ROW("bsfateom", CAP_BSFATEOM, 0),
    CAP_ROW("twoeof", CAP_TWOEOF, 0),
    CAP_ROW("forwardspacerecord", CAP_FSR, 1),
    CAP_ROW("forwardspacefile", CAP_FSF, 1),
    CAP_ROW("fastforwardspacefile", CAP_FASTFSF, 1),
    CAP_ROW("removablemedia", CAP_REM, 1),
    {"randomaccess", store_bit, &R_DEV.capabilities, (int32_t)CAP_RACCESS, 0, 0},
    CAP_ROW("automaticmount", CAP_AUTOMOUNT, 0),
    CAP_ROW("labelmedia", CAP_LABEL, 0),
    CAP_ROW("alwaysopen", CAP_ALWAYSOPEN, 1),
    CAP_ROW("autochanger", CAP_AUTOCHANGER, 0),
    CAP_ROW("closeonpoll", CAP_CLOSEONPOLL, 0),
    CAP_ROW("blockpositioning", CAP_BLOCKPOSITIONING, 1),
    CAP_ROW("usemtiocget", CAP_USEMTIOCGET, 1),
    CAP_ROW("checklabels", CAP_CHECKLABELS, 0),
    CAP_ROW("requiresmount", CAP_REQMOUNT, 0),
    CAP_ROW("offlineonunmount", CAP_OFFLINEUNMOUNT, 0),
    {"autoselect", store_bit, &R_DEV.autoselect, 1, RI_HAS_DEFAULT, 1},
    {"changerdevice", store_strname, &R_DEV.changer_device, 0, 0, 0},
    {"changercommand", store_strname, &R_DEV.changer_command, 0, 0, 0},
    {"alertcommand", store_strname, &R_DEV.alert_command, 0, 0, 0},
    {"maximumchangerwait", store_time, &R_DEV.max_changer_wait, 0, RI_HAS_DEFAULT, 300},
    {"maximumopenwait", store_time, &R_DEV.max_open_wait, 0, RI_HAS_DEFAULT, 300},
    {"maximumopenvolumes", store_pint, &R_DEV.max_open_volumes, 0, RI_HAS_DEFAULT, 1},
    {"maximumnetworkbuffersize", store_pint, &R_DEV.max_network_buffer_size, 0, 0, 0},
    {"volumepollinterval", store_time, &R_DEV.volume_poll_interval, 0, 0, 0},
    {"maximumrewindwait", store_time, &R_DEV.max_rewind_wait, 0, RI_HAS_DEFAULT, 300},
    {"minimumblocksize", store_pint, &R_DEV.min_block_size, 0, 0, 0},
    {"maximumblocksize", store_pint, &R_DEV.max_block_size, 0, 0, 0},
    {"maximumvolumesize", store_size, &R_DEV.max_volume_size, 0, 0, 0},
    {"maximumfilesize", store_size, &R_DEV.max_file_size, 0, RI_HAS_DEFAULT, 1000000000},
    {"volumecapacity", store_size, &R_DEV.volume_capacity, 0, 0, 0},
    {"spooldirectory", store_dir, &R_DEV.spool_directory, 0, 0, 0},
    {"maximumspoolsize", store_size, &R_DEV.max_spool_size, 0, 0, 0},
    {"maximumjobspoolsize", store_size, &R_DEV.max_job_spool_size, 0, 0, 0},
    {"driveindex", store_pint, &R_DEV.drive_index, 0, 0, 0},
    {"maximumpartsize", store_size, &R_DEV.max_part_size, 0, RI_HAS_DEFAULT, 0},
    {"mountpoint", store_strname, &R_DEV.mount_point, 0, 0, 0},
    {"mountcommand", store_strname, &R_DEV.mount_command, 0, 0, 0},
    {"unmountcommand", store_strname, &R_DEV.unmount_command, 0, 0, 0},
    {"writepartcommand", store_strname, &R_DEV.write_part_command, 0, 0, 0},
    {"freespacecommand", store_strname, &R_DEV.free_space_command, 0, 0, 0},
    {"labeltype", store_label, &R_DEV.label_type, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// Filled at run time by init_msgs_items, because the rows for Messages are shared library rows and
// need targets inside this file's buffer. The extra element leaves room for the end row.
RES_ITEM sd_msgs_items[MSGS_ITEMS_COUNT + 1];

#define R_CHANGER res_all.res_changer
// The changer device and command are required here but optional in a Device resource. The device
// row collects references to Device resources, which stored_save_resource turns into links in both
// directions.
RES_ITEM sd_changer_items[] = {
    {"name", store_name, &R_CHANGER.hdr.name, 0, RI_REQUIRED, 0},
    {"description", store_str, &R_CHANGER.hdr.description, 0, 0, 0},
    {"device", store_alist_res, &R_CHANGER.device, SD_RES_DEVICE, RI_REQUIRED, 0},
    {"changerdevice", store_strname, &R_CHANGER.changer_device, 0, RI_REQUIRED, 0},
    {"changercommand", store_strname, &R_CHANGER.changer_command, 0, RI_REQUIRED, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// Ties each resource keyword to its directive rows and type code. A new kind needs more than a row
// here: it also needs a member in URES, a size in record_size, and cases in free_one,
// stored_save_resource and stored_dump_resource.
const RES_KIND_ENTRY sd_res_kinds[] = {
    {"director", sd_dir_items, SD_RES_DIRECTOR},
    {"storage", sd_store_items, SD_RES_STORAGE},
    {"device", sd_dev_items, SD_RES_DEVICE},
    {"messages", sd_msgs_items, SD_RES_MESSAGES},
    {"autochanger", sd_changer_items, SD_RES_AUTOCHANGER},
    {nullptr, nullptr, 0},
};

// Store function for "devicetype": looks the word up in dev_types and writes its code to the
// item's target. On a failed read or an unknown word it returns early, leaving the target
// untouched and the item not marked as present.
void store_devtype(LEX* lc, RES_ITEM* item, int index, int pass) {
  // The error count is taken before the read so that an error reported while reading the token
  // stops the handler even when the token returned is not T_FAILED.
  int before = conf_error_count();
  if (lex_get_token(lc, T_NAME_WORD) == T_FAILED || conf_error_count() != before) return;
  int32_t value;
  if (!find_keyword_value(dev_types, lc->str, &value)) {
    scan_err1(lc, "Expected a Device Type keyword, got: %s", lc->str);
    return;
  }
  *(int32_t*)item->target = value;
  scan_to_eol(lc);
  set_item_present(index);
}

namespace {

// Size of the record to keep for a type, which can be smaller than the union it was parsed in.
// Zero means an unknown type, and stored_save_resource relies on that to refuse it.
size_t record_size(int type) {
  switch (type) {
    case SD_RES_DIRECTOR: return sizeof(DIRECTOR_RES);
    case SD_RES_STORAGE: return sizeof(STORAGE_RES);
    case SD_RES_DEVICE: return sizeof(DEVRES);
    case SD_RES_MESSAGES: return sizeof(MSGS);
    case SD_RES_AUTOCHANGER: return sizeof(AUTOCHANGER_RES);
    default: return 0;
  }
}

// Frees one record and what it owns, but not the records it merely points to. Members owned by a
// kind go first, in the switch; the name, the description and the record itself follow for every
// kind. A new owned member must be added to its case or it leaks.
void free_one(RES* res, int type) {
  switch (type) {
    case SD_RES_DIRECTOR: {
      DIRECTOR_RES* d = (DIRECTOR_RES*)res;
      bfree(d->password);
      bfree(d->tls_ca_certificate_file);
      bfree(d->tls_ca_certificate_dir);
      bfree(d->tls_certificate);
      bfree(d->tls_key);
      bfree(d->tls_dh_file);
      delete d->tls_allowed_cn;
      free_tls_context(d->tls_context);
      break;
    }
    // The messages pointer is left alone on purpose: it refers to a Messages record, which is
    // freed under its own type. Freeing it here would free that record twice.
    case SD_RES_STORAGE: {
      STORAGE_RES* s = (STORAGE_RES*)res;
      free_addresses(s->sd_addresses);
      free_addresses(s->sdd_addresses);
      bfree(s->working_directory);
      bfree(s->pid_directory);
      bfree(s->subsys_directory);
      bfree(s->scripts_directory);
      bfree(s->tls_ca_certificate_file);
      bfree(s->tls_ca_certificate_dir);
      bfree(s->tls_certificate);
      bfree(s->tls_key);
      bfree(s->tls_dh_file);
      delete s->tls_allowed_cn;
      free_tls_context(s->tls_context);
      break;
    }
    // Neither changer nor dev is released here. The changer is a record of its own, and
    // terminate_stored ends the DEVICE behind dev before it calls free_config_resources.
    case SD_RES_DEVICE: {
      DEVRES* d = (DEVRES*)res;
      char* strings[] = {d->media_type,      d->archive_device,  d->changer_device,
                         d->changer_command, d->alert_command,   d->spool_directory,
                         d->mount_point,     d->mount_command,   d->unmount_command,
                         d->write_part_command, d->free_space_command};
      for (char* s : strings) bfree(s);
      break;
    }
    case SD_RES_AUTOCHANGER: {
      AUTOCHANGER_RES* c = (AUTOCHANGER_RES*)res;
      delete c->device;
      bfree(c->changer_device);
      bfree(c->changer_command);
      // The lock is created only on the later pass, so a changer freed before that has none.
      // Destroying a mutex that was never initialised is undefined, hence the flag.
      if (c->changer_lock_inited) pthread_mutex_destroy(&c->changer_lock);
      break;
    }
    case SD_RES_MESSAGES: {
      free_msgs_res((MSGS*)res);  // the destinations and both commands
      break;
    }
    default:
      Dmsg(0, "Unknown resource type %d\n", type);
      break;
  }
  // The record goes last, because its name and description are still read through it. An unknown
  // type reaches this point too and loses only these three.
  bfree(res->name);
  bfree(res->description);
  bfree(res);
}

}  // namespace

// Parser hook called at the end of a resource. Pass 1 stores the buffer as a new record; any other
// pass completes the record already stored. References wait for the later pass because a resource
// may name another that is defined further down the configuration. False means the resource was
// not accepted.
bool stored_save_resource(LEX* lc, int type, RES_ITEM* items, int pass) {
  if (!check_required_items(lc, type, items, -1,
                            "\"%s\" item is required in \"%s\" resource, but not found.\n",
                            "Too many items in \"%s\" resource\n")) {
    return false;
  }
  size_t size = record_size(type);
  if (size == 0) {
    scan_err1(lc, "Unknown resource type %d\n", type);
    return false;
  }
  if (pass == 1) {
    // Has to be asked before saving, since afterwards the list holds at least the new record. It
    // only decides whether the debug line is written.
    bool first = GetNextRes(type, nullptr) == nullptr;
    RES* res = save_parse_buffer(
        lc, type, size,
        "Attempt to define second \"%s\" resource named \"%s\" is not permitted.\n");
    if (!res) return false;
    if (!first) Dmsg(90, "Inserting %s res: %s\n", res_to_str(type), res->name);
    return true;
  }
  // The last choice can stand for the Autochanger without a test of its own, because record_size
  // has already refused types outside the five.
  const char* missing = type == SD_RES_DIRECTOR  ? "Cannot find Director resource %s\n"
                        : type == SD_RES_STORAGE ? "Cannot find Storage resource %s\n"
                        : type == SD_RES_DEVICE  ? "Cannot find Device resource %s\n"
                        : type == SD_RES_MESSAGES ? "Cannot find Messages resource %s\n"
                                                 : "Cannot find AutoChanger resource %s\n";
  RES* res = find_saved_record(lc, type, missing);
  if (!res) return false;
  // Only the members assigned in this switch are carried over from the later pass; the others keep
  // what pass 1 saved. A new directive that refers to another resource therefore needs an
  // assignment here.
  switch (type) {
    case SD_RES_DIRECTOR:
      ((DIRECTOR_RES*)res)->tls_allowed_cn = R_DIR.tls_allowed_cn;
      // Clearing the buffer's pointer leaves the saved record as the list's only owner, so
      // releasing the buffer below cannot take the list away with it. The same is done for the
      // other lists moved here.
      R_DIR.tls_allowed_cn = nullptr;
      break;
    // Unlike the list, messages is not cleared in the buffer: it is a reference that free_one does
    // not release.
    case SD_RES_STORAGE:
      ((STORAGE_RES*)res)->messages = R_STORE.messages;
      ((STORAGE_RES*)res)->tls_allowed_cn = R_STORE.tls_allowed_cn;
      R_STORE.tls_allowed_cn = nullptr;
      break;
    case SD_RES_AUTOCHANGER: {
      AUTOCHANGER_RES* changer = (AUTOCHANGER_RES*)res;
      // Initialised in the saved record, where it stays, and not in the parse buffer: POSIX leaves
      // the use of a copied mutex undefined.
      int status = pthread_mutex_init(&changer->changer_lock, nullptr);
      if (status != 0) {
        scan_err1(lc, "Unable to init mutex: ERR=%s\n", strerror(status));
        return false;
      }
      // Set only after the initialisation succeeded, so that free_one destroys no mutex that does
      // not exist.
      changer->changer_lock_inited = true;
      changer->device = R_CHANGER.device;
      R_CHANGER.device = nullptr;
      // Gives each listed device a pointer back to its changer. A device listed in two changers
      // ends up pointing to the one handled last.
      for (int i = 0; changer->device && i < changer->device->size(); i++) {
        ((DEVRES*)changer->device->get(i))->changer = changer;
      }
      break;
    }
    default:
      break;
  }
  // Must come after the moves above, which read from the buffer.
  release_parse_buffer(type);
  return true;
}

// Frees a whole chain of records of one type; a null chain is fine and does nothing.
void stored_free_resource(RES* res, int type) {
  while (res) {
    // Read before free_one, which frees the record that holds the link.
    RES* next = res->next;
    free_one(res, type);
    res = next;
  }
}

namespace {

// Capability bits the dump can name, in printing order. Each name ends in a space because they are
// written one after another on a single line: a device with the always-open and label bits shows
// "CAP_LABEL CAP_ALWAYSOPEN ". A bit without a row here is not shown.
const struct {
  uint32_t bit;
  const char* name;
} cap_names[] = {
    {CAP_EOF, "CAP_EOF "},           {CAP_BSR, "CAP_BSR "},
    {CAP_BSF, "CAP_BSF "},           {CAP_FSR, "CAP_FSR "},
    {CAP_FSF, "CAP_FSF "},           {CAP_EOM, "CAP_EOM "},
    {CAP_REM, "CAP_REM "},           {CAP_RACCESS, "CAP_RACCESS "},
    {CAP_AUTOMOUNT, "CAP_AUTOMOUNT "}, {CAP_LABEL, "CAP_LABEL "},
    {CAP_ANONVOLS, "CAP_ANONVOLS "}, {CAP_ALWAYSOPEN, "CAP_ALWAYSOPEN "},
    {CAP_CHECKLABELS, "CAP_CHECKLABELS "}, {CAP_REQMOUNT, "CAP_REQMOUNT "},
    {CAP_OFFLINEUNMOUNT, "CAP_OFFLINEUNMOUNT "},
};

// Writes one line per address. The format must take a string and then an int, in that order; a
// null list writes nothing.
void dump_addresses(dlist* addrs, const char* fmt, RES_SENDIT sendit, void* ctx) {
  if (!addrs) return;
  IPADDR* p;
  foreach_dlist(p, addrs) {
    char buf[128];
    sendit(ctx, fmt, p->get_address(buf, sizeof(buf)), p->get_port_host_order());
  }
}

void first_address(dlist* addrs, char* buf, size_t len, int* port) {
  get_first_address(addrs, buf, (int)len);
  *port = get_first_port_host_order(addrs);
}

}  // namespace

// Dumps a record and the rest of its chain when type is positive, or that record alone when type
// is negative. A null record gives just a warning, in which the sign is dropped to look up the
// resource name.
void stored_dump_resource(int type, RES* res, RES_SENDIT sendit, void* ctx) {
  bool recurse = true;
  if (!res) {
    sendit(ctx, "Warning: no \"%s\" resource (%d) defined.\n", res_to_str(type < 0 ? -type : type),
           type);
    return;
  }
  // Printed before the sign is removed, so a single-record dump shows the negative number.
  sendit(ctx, "dump_resource type=%d\n", type);
  if (type < 0) {
    type = -type;
    recurse = false;
  }
  switch (type) {
    case SD_RES_DIRECTOR:
      sendit(ctx, "Director: name=%s\n", res->name);
      break;
    case SD_RES_STORAGE: {
      STORAGE_RES* s = (STORAGE_RES*)res;
      char addr[128], daddr[128], ed1[50];
      int port, dport;
      first_address(s->sd_addresses, addr, sizeof(addr), &port);
      first_address(s->sdd_addresses, daddr, sizeof(daddr), &dport);
      sendit(ctx, "Storage: name=%s SDaddr=%s SDport=%d SDDport=%d HB=%s\n", res->name, addr, port,
             dport, edit_utime((utime_t)s->heartbeat_interval, ed1, sizeof(ed1)));
      dump_addresses(s->sd_addresses, "        SDaddr=%s SDport=%d\n", sendit, ctx);
      dump_addresses(s->sdd_addresses, "        SDDaddr=%s SDDport=%d\n", sendit, ctx);
      break;
    }
    case SD_RES_DEVICE: {
      DEVRES* d = (DEVRES*)res;
      sendit(ctx, "Device: name=%s MediaType=%s Device=%s LabelType=%d\n", res->name,
             d->media_type, d->archive_device, d->label_type);
      sendit(ctx, "        rew_wait=%lld min_bs=%d max_bs=%d chgr_wait=%lld\n",
             (long long)d->max_rewind_wait, d->min_block_size, d->max_block_size,
             (long long)d->max_changer_wait);
      sendit(ctx, "        max_jobs=%d max_files=%lld max_size=%lld\n", d->max_volume_jobs,
             (long long)d->max_volume_files, (long long)d->max_volume_size);
      sendit(ctx, "        max_file_size=%lld capacity=%lld\n", (long long)d->max_file_size,
             (long long)d->volume_capacity);
      // The substitute text is needed because a null pointer for %s is undefined. The directive is
      // optional, so the pointer can be null.
      sendit(ctx, "        spool_directory=%s\n",
             d->spool_directory ? d->spool_directory : "*None*");
      sendit(ctx, "        max_spool_size=%lld max_job_spool_size=%lld\n",
             (long long)d->max_spool_size, (long long)d->max_job_spool_size);
      // Set by stored_save_resource when an Autochanger lists this device, so a device outside any
      // changer prints no such line.
      if (d->changer) sendit(ctx, "         changer=%p\n", (void*)d->changer);
      sendit(ctx, "        ");
      for (const auto& cap : cap_names) {
        if (d->capabilities & cap.bit) sendit(ctx, "%s", cap.name);
      }
      sendit(ctx, "\n");
      break;
    }
    case SD_RES_MESSAGES: {
      MSGS* m = (MSGS*)res;
      sendit(ctx, "Messages: name=%s\n", res->name);
      if (m->mail_command) sendit(ctx, "      mailcmd=%s\n", m->mail_command);
      if (m->operator_command) sendit(ctx, "      opcmd=%s\n", m->operator_command);
      break;
    }
    case SD_RES_AUTOCHANGER: {
      AUTOCHANGER_RES* c = (AUTOCHANGER_RES*)res;
      sendit(ctx, "Changer: name=%s Changer_devname=%s\n      Changer_cmd=%s\n", res->name,
             c->changer_device, c->changer_command);
      for (int i = 0; c->device && i < c->device->size(); i++) {
        sendit(ctx, "   --->Device: name=%s\n", ((RES*)c->device->get(i))->name);
      }
      sendit(ctx, "\n");
      break;
    }
    default:
      sendit(ctx, "Warning: unknown resource type %d\n", type);
      break;
  }
  // By now type is positive again, so the call for the next record carries on down the chain and
  // prints its own heading. The depth grows with the number of records of the type.
  if (recurse && res->next) stored_dump_resource(type, res->next, sendit, ctx);
}

namespace {

// What the parser knows of this daemon. It gets the buffer's start and the size of the whole
// union, so the size follows when a record type grows beyond the others.
const RES_TABLES stored_tables = {
    sd_res_kinds, SD_RES_FIRST, SD_RES_LAST, &res_all.hdr, sizeof(res_all),
    stored_save_resource, stored_free_resource, stored_dump_resource, nullptr, nullptr,
};

}  // namespace

// Fills the Messages rows before registering the tables, so the parser does not meet them empty.
// Nothing is parsed here.
void init_stored_config_tables() {
  init_msgs_items(sd_msgs_items, &res_all.res_msgs);
  set_res_tables(&stored_tables);
}
