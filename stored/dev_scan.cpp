// Searching a file device's directory for a volume the Director accepts.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/message.h"
#include "stored/dcr.h"
#include "stored/dev.h"
#include "stored/dev_callbacks.h"

// Offers the regular files with legal volume names in the device's directory to the Director, one
// by one, and stops at the first accepted. Each name goes into dcr->VolumeName, where the hook
// finds it. On success the name and catalog values stay in the DCR and the device; otherwise the
// copies saved at the start are put back.
bool DEVICE::scan_dir_for_volume(DCR* dcr) {
  char VolumeName[MAX_NAME_LENGTH];
  VOL_CATALOG_INFO dcrVolCatInfo = dcr->VolCatInfo;
  VOL_CATALOG_INFO devVolCatInfo = VolCatInfo;
  bstrncpy(VolumeName, dcr->VolumeName, sizeof(VolumeName));
  bool found = false;

  std::string dir = device && device->mount_point ? device->mount_point : dev_name;
  if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) dir += '/';

  DIR* dp = opendir(dir.c_str());
  if (!dp) {
    dev_errno = errno;
    return false;
  }
  while (struct dirent* entry = readdir(dp)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (!is_volume_name_legal(name)) continue;
    std::string path = dir + name;
    struct stat statp;
    // lstat does not follow links, so a symbolic link is skipped even when it points to a regular
    // file.
    if (lstat(path.c_str(), &statp) != 0 || !S_ISREG(statp.st_mode)) continue;
    bstrncpy(dcr->VolumeName, name, sizeof(dcr->VolumeName));
    if (dev_callbacks().dir_get_volume_info(dcr, VOL_INFO_FOR_WRITE)) {
      VolCatInfo = dcr->VolCatInfo;
      found = true;
      break;
    }
  }
  if (!found) dev_errno = EIO;
  closedir(dp);
  if (!found) {
    bstrncpy(dcr->VolumeName, VolumeName, sizeof(dcr->VolumeName));
    dcr->VolCatInfo = dcrVolCatInfo;
    VolCatInfo = devVolCatInfo;
  }
  return found;
}
