// wyvorn-dir: the Director's program entry.
#include "dird/dird.h"

int main(int argc, char* argv[]) { WyvornMain(argc, argv); }
