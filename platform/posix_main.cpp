// The process entry of the POSIX program.
#include "platform.h"
#include "posix.h"

int main(int argc, char **argv)
{
    posix_start();
    keplu_main(argc, argv);
}
