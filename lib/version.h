// Version and release date texts that both daemons print and write into volume labels.
#pragma once

#define WYVORN_VERSION "2.0.3"
#define WYVORN_RELEASE_DATE "06 March 2007"
// The short date the job reports carry.
#define WYVORN_BUILD_DATE "06Mar07"
