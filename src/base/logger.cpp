#include "base/logger.h"

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <sys/time.h>

const char* logLevelName(int level)
{
    static const char* const names[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
    return level >= 0 && level <= 4 ? names[level] : "?????";
}

FileLoggerEngine::~FileLoggerEngine()
{
    if (file) {
        fflush(file);
        if (file != stderr && file != stdout)
            fclose(file);
    }
}

void FileLoggerEngine::log(int level, const char* message, const char* tag)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    char when[80];
    strftime(when, sizeof(when), "%F/%T", &tmv);
    fprintf(file, "%s.%06d %s %s:%s\n", when, static_cast<int>(tv.tv_usec), tag, logLevelName(level), message);
}

int& globalLogLevel()
{
    static int level = LOG_INFO;
    return level;
}

LoggerEngine* defaultLoggerEngine()
{
    // Never destroyed: static loggers of other units may log during exit.
    static LoggerEngine* engine = [] {
        // A buffer of our own: without one, a standard error already written
        // to keeps the one-byte buffer of an unbuffered stream and each line
        // leaves in pieces, between which another thread's progress line or
        // another process sharing the descriptor can land. With it, a line
        // leaves in one write.
        static char buffer[1 << 16];
        setvbuf(stderr, buffer, _IOLBF, sizeof buffer);
        return new FileLoggerEngine(stderr);
    }();
    return engine;
}

Logger::Logger() : level(globalLogLevel()), engine(defaultLoggerEngine()), tag(nullptr) {}

Logger::Logger(const char* tag) : level(globalLogLevel()), engine(defaultLoggerEngine()), tag(tag)
{
    if (!tag) {
        FileLoggerEngine e(stderr);
        e.log(LOG_ERROR, "Initial logger with NULL tag.", "INIT");
        exit(-1);
    }
}

void Logger::logf(int lvl, const char* fmt, ...) const
{
    if (lvl > level || !engine)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    engine->log(lvl, buf, tag);
}
