// Stand-in for the Unix magnetic-tape header on Windows: the requests and
// structures the tape code speaks (stored/tape_io.h); on Windows they are
// carried out by the Win32 tape binding (stored/tape_win32.h). The numbers
// follow the usual Unix numbering of the operations.
#pragma once

struct mtop {
  short mt_op;   // the operation, MT* below
  int mt_count;  // how many times (or the value it sets)
};

struct mtget {
  long mt_type;
  long mt_resid;
  long mt_dsreg;   // block size and density
  long mt_gstat;   // drive status bits
  long mt_erreg;
  int mt_fileno;   // file number of the position, -1 when unknown
  int mt_blkno;    // block number in that file, -1 when unknown
};

struct mtpos {
  long mt_blkno;  // the logical block address
};

// The request numbers of tape_ioctl.
#define MTIOCTOP 0x40086d01UL
#define MTIOCGET 0x80306d02UL
#define MTIOCPOS 0x80086d03UL

#define MTRESET 0
#define MTFSF 1
#define MTBSF 2
#define MTFSR 3
#define MTBSR 4
#define MTWEOF 5
#define MTREW 6
#define MTOFFL 7
#define MTNOP 8
#define MTRETEN 9
#define MTBSFM 10
#define MTFSFM 11
#define MTEOM 12
#define MTERASE 13
#define MTSETBLK 20
#define MTSETDENSITY 21
#define MTSEEK 22
#define MTTELL 23
#define MTSETDRVBUFFER 24
#define MTFSS 25
#define MTBSS 26
#define MTWSM 27
#define MTLOCK 28
#define MTUNLOCK 29
#define MTLOAD 30
#define MTUNLOAD 31
#define MTCOMPRESSION 32
#define MTSETPART 33
#define MTMKPART 34

// Drive status bits of mt_gstat.
#define GMT_EOF(x) ((x) & 0x80000000)
#define GMT_BOT(x) ((x) & 0x40000000)
#define GMT_EOT(x) ((x) & 0x20000000)
#define GMT_SM(x) ((x) & 0x10000000)
#define GMT_EOD(x) ((x) & 0x08000000)
#define GMT_WR_PROT(x) ((x) & 0x04000000)
#define GMT_ONLINE(x) ((x) & 0x01000000)
#define GMT_D_6250(x) ((x) & 0x00800000)
#define GMT_D_1600(x) ((x) & 0x00400000)
#define GMT_D_800(x) ((x) & 0x00200000)
#define GMT_DR_OPEN(x) ((x) & 0x00040000)
#define GMT_IM_REP_EN(x) ((x) & 0x00010000)
#define GMT_CLN(x) ((x) & 0x00008000)

#define MT_ST_BLKSIZE_SHIFT 0
#define MT_ST_BLKSIZE_MASK 0xffffff
#define MT_ST_DENSITY_SHIFT 24
#define MT_ST_DENSITY_MASK 0xff000000
