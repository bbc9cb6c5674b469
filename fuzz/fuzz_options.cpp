// The option parser: the bytes are the command line, arguments separated by NUL as the kernel
// hands them to main(); the first byte chooses the program.
#include "core/options/Options.h"

#include <QByteArray>
#include <QList>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 1) return 0;
    const core::Face face = bytes[0] & 1 ? core::Face::Service : core::Face::Window;
    const QList<QByteArray> words =
        QByteArray(reinterpret_cast<const char*>(bytes) + 1, qsizetype(size - 1)).split('\0');
    // Through the same conversion as main()'s arguments, program name first.
    std::vector<QByteArray> storage{QByteArray("quarrow-serverd")};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (QByteArray& word : storage)
        argv.push_back(word.data());
    const QStringList arguments = core::argumentList(int(argv.size()), argv.data());

    core::Options options;
    const int code = core::parseOptions(arguments, face, options);
    if (code != -1 && code != 0 && code != core::kExitUsage) std::abort();
    if (code == -1 && face == core::Face::Service) {
        // What it lets through is what the service can use.
        if (!options.headless) std::abort();
        if (options.tcpPort < 1 || options.tcpPort > 65535) std::abort();
        if (options.port.isEmpty() || options.settings.isEmpty()) std::abort();
    }
    return 0;
}
