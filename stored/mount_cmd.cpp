// Mount and unmount commands: code expansion, the run with its retry, and
// the look at the mount point when the program failed.
#include "stored/mount_cmd.h"

#include <dirent.h>
#include <fnmatch.h>

#include <cerrno>
#include <cstring>

#include "lib/bpipe.h"
#include "lib/bsys.h"
#include "lib/command_template.h"
#include "lib/message.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"
#include "stored/dvd.h"
#include "stored/stored_conf.h"

namespace {

bool mount_code(DEVICE* dev, char code, std::string& out) {
  switch (code) {
    case 'a':
      out = dev->dev_name ? dev->dev_name : "";
      return true;
    case 'e':
      out = dev->num_dvd_parts > 0 ? "0" : ((dev->truncating || dev->blank_dvd) ? "2" : "1");
      return true;
    case 'm':
      out = dev->device && dev->device->mount_point ? dev->device->mount_point : "";
      return true;
    case 'n':
      out = std::to_string(dev->part);
      return true;
    case 'v': {
      // The current part's path in the spool directory; a volume name
      // that is no legal file name gives no path.
      if (!make_spooled_dvd_filename(dev, out)) out.clear();
      return true;
    }
    default:
      return false;
  }
}

// Whether the mount point lists an entry other than ".", ".." and ".keep";
// -1 when it cannot be listed.
int mount_point_has_entries(DEVICE* dev) {
  const char* path = dev->device ? dev->device->mount_point : nullptr;
  DIR* dp = path ? opendir(path) : nullptr;
  if (!dp) {
    dev->dev_errno = path ? errno : ENOENT;
    return -1;
  }
  int found = 0;
  while (struct dirent* e = readdir(dp)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || strcmp(e->d_name, ".keep") == 0) continue;
    found = 1;
    break;
  }
  closedir(dp);
  return found;
}

}  // namespace

void edit_mount_codes(DEVICE* dev, POOLMEM*& omsg, const char* tmpl) {
  std::string out =
      expand_text_codes(tmpl, [dev](char code, std::string& value) { return mount_code(dev, code, value); });
  pm_strcpy(omsg, out.c_str());
}

bool build_mount_command(DEVICE* dev, const char* tmpl, std::vector<std::string>& argv, POOLMEM*& errmsg) {
  return build_command(
      tmpl, [dev](char code, std::string& out) { return mount_code(dev, code, out); }, argv, errmsg);
}

namespace {

// Runs the mount or unmount program once; 0 or its status. A failure whose
// output says the wanted state already holds counts as success.
int run_mount_program(DEVICE* dev, int mount, POOLMEM*& results) {
  const char* tmpl = dev->device ? (mount ? dev->device->mount_command : dev->device->unmount_command) : nullptr;
  std::vector<std::string> argv;
  if (!tmpl) {
    pm_strcpy(results, mount ? "no mount command" : "no unmount command");
    return b_errno_exit | 1;
  }
  if (!build_mount_command(dev, tmpl, argv, results)) return b_errno_exit | 1;
  results[0] = 0;
  int status = run_program_full_output_argv(argv, dev->max_open_wait / 2, results);
  if (status != 0 && fnmatch(mount ? "*is already mounted on*" : "* not mounted*", results, 0) == 0) status = 0;
  return status;
}

}  // namespace

bool do_mount(DEVICE* dev, int mount, int retry) {
  if (mount && dev->is_mounted()) return true;
  if (!mount && !dev->is_mounted()) return true;
  dev->clear_state(ST_FREESPACE_OK);
  POOLMEM* results = get_pool_memory(PM_MESSAGE);
  results = check_pool_memory_size(results, MOUNT_OUTPUT_SIZE);
  int status = run_mount_program(dev, mount, results);
  if (status != 0 && retry) {
    // A failed mount may have left the medium half mounted: the unmount
    // program runs before the second attempt, whatever the state bit says.
    if (mount) {
      POOLMEM* ignored = get_pool_memory(PM_MESSAGE);
      run_mount_program(dev, 0, ignored);
      free_pool_memory(ignored);
    }
    bmicrosleep(1, 0);
    status = run_mount_program(dev, mount, results);
  }
  if (status != 0) {
    berrno be;
    Mmsg(dev->errmsg, "Device %s cannot be %smounted. ERR=%s\n", dev->print_name, mount ? "" : "un",
         be.bstrerror(status));
    int entries = mount_point_has_entries(dev);
    if (entries > 0) {
      if (!mount) {
        dev->set_state(ST_MOUNTED);
        free_pool_memory(results);
        return false;
      }
      status = 0;  // the medium is evidently mounted
    } else {
      if (entries == 0) dev->dev_errno = EIO;
      dev->clear_state(ST_MOUNTED);
      free_pool_memory(results);
      return false;
    }
  }
  free_pool_memory(results);
  if (mount) {
    dev->set_state(ST_MOUNTED);
    // Only a device with a free-space command keeps track of free space.
    if (dev->device && dev->device->free_space_command && !dev_callbacks().update_freespace(dev)) return false;
  } else {
    dev->clear_state(ST_MOUNTED);
  }
  return true;
}

bool mount_dev(DEVICE* dev, int retry) {
  if (dev->requires_mount() && !dev->is_mounted()) return do_mount(dev, 1, retry);
  return true;
}

bool unmount_dev(DEVICE* dev, int retry) {
  if (dev->is_mounted()) return do_mount(dev, 0, retry);
  return true;
}
