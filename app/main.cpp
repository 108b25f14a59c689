// The process entry: hands the process to the application's run function.
#include "shell/run.h"

int main(int argc, char** argv) { return zentrova::shell::run(argc, argv); }
