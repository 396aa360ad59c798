// Stands in for the user at the keyring's unlock prompt: gcr's mock prompter, on the session bus,
// accepts exactly one password prompt with the password given. Prints the bus name it answers
// on (gnome-keyring-daemon asks there when started with GNOME_KEYRING_TEST_PROMPTER set to it),
// then answers until its input closes.
#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: keyring_prompter PASSWORD\n");
        return 2;
    }
    const gchar* bus_name = gcr_mock_prompter_start();
    gcr_mock_prompter_expect_password_ok(argv[1], nullptr);
    std::printf("%s\n", bus_name);
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    gcr_mock_prompter_stop();
    return 0;
}
