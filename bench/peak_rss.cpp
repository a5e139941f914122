// Runs a command and writes its exit status and peak resident memory (KiB)
// to a file: peak_rss OUT -- COMMAND [ARG]...
//
// A benchmark that forks and execs the command itself measures its own
// memory too: the kernel keeps the largest resident size a process had
// before each exec, and the forked copy has all of the benchmark's. Started
// from this small program, the command's copy has only this one's.
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 4 || strcmp(argv[2], "--") != 0) {
        fprintf(stderr, "usage: peak_rss OUT -- COMMAND [ARG]...\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) {
        perror("wait4");
        return 2;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 2;
    }
    fprintf(out, "%d %ld\n", code, ru.ru_maxrss);
    fclose(out);
    return code;
}
