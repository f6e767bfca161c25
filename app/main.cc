// lanzhou-query: the program's entry point.
#include "app/process.h"

int main(int argc, char** argv) { return lanzhou::app::RunProcess(argc, argv); }
