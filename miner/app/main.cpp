#include "app/entry.h"

int main(int argc, char** argv) { return kovra::miner_main(argc, argv); }
