// SPDX-License-Identifier: MIT
// Micro-benchmarks of the extraction core, in bytes of mail (or body) per second. The
// decoder runs at every vector level this processor has, the tables first.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Base64.h"
#include "MailExtractor.h"
#include "MailReader.h"
#include "MailScanner.h"

namespace {

using base64_detail::TVectorLevel;

std::string Body(std::size_t bytes, bool lineEnds = true) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::uint32_t state = 1;
  while (text.size() < bytes) {
    for (int i = 0; i < 76; ++i) {
      state = state * 1664525 + 1013904223;
      text += alphabet[state >> 26];
    }
    if (lineEnds) text += "\r\n";
  }
  return text;
}

std::string MailOf(std::size_t bodyBytes) {
  return "Subject: x\r\n\r\n------=_P\r\nContent-Type: audio/mid\r\n\r\n" + Body(bodyBytes) +
         "\r\n------=_P--\r\n";
}

const char* LevelName(TVectorLevel level) {
  switch (level) {
    case TVectorLevel::Avx2:
      return "avx2";
    case TVectorLevel::Avx512Vbmi:
      return "avx512vbmi";
    default:
      return "tables";
  }
}

// Entries copied out of the mail, as lists filled with Add hold them.
void ReadLinesCopied(benchmark::State& state) {
  const std::string mail = MailOf(static_cast<std::size_t>(state.range(0)));
  TStringList lines;
  for (auto _ : state) {
    lines.Clear();
    TMailLineReader reader(lines);
    reader.Feed(mail);
    reader.Finish();
    benchmark::DoNotOptimize(lines.Count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mail.size()));
}

// Entries pointing into the mail, as ReadMailLines makes them.
void ReadLinesInMail(benchmark::State& state) {
  auto content = TMailContent::FromBytes(MailOf(static_cast<std::size_t>(state.range(0))));
  TStringList lines;
  for (auto _ : state) {
    TMailLineReader reader(lines, content);
    lines.Reserve(0, content->Bytes().size() / 64);
    reader.Feed(content->Bytes());
    reader.Finish();
    benchmark::DoNotOptimize(lines.Count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content->Bytes().size()));
}

void Scan(benchmark::State& state) {
  auto content = TMailContent::FromBytes(MailOf(static_cast<std::size_t>(state.range(0))));
  TStringList lines;
  TMailLineReader reader(lines, content);
  reader.Feed(content->Bytes());
  reader.Finish();
  for (auto _ : state) {
    std::size_t parts = 0, body = 0;
    TStringList bodyLines;
    FindMidiParts(lines, [&](const TMidiPart& part) {
      ++parts;
      GatherBody(lines, part.BodyStart, bodyLines);
      body += bodyLines.Count();
    });
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content->Bytes().size()));
}

// Decoding into a buffer, at one vector level, of: text without line ends ("contiguous"),
// the body as the mail holds it (entries in the mail, decoded as runs: "mail"), and the
// body one 76-character line at a time ("lines").
void Decode(benchmark::State& state, TVectorLevel level, const std::string& how) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const std::string text = Body(bytes, how != "contiguous");
  auto content = TMailContent::FromBytes(text);
  TStringList lines;
  if (how == "mail") {
    TMailLineReader reader(lines, content);
    reader.Feed(content->Bytes());
    reader.Finish();
  }
  std::string out(text.size(), '\0');
  base64_detail::SetVectorLevel(level);
  for (auto _ : state) {
    char* at = out.data();
    auto sink = [&at](const char* decoded, std::size_t count) {
      std::memcpy(at, decoded, count);
      at += count;
    };
    if (how == "mail") {
      DecodeLines(lines, sink);
    } else if (how == "lines") {
      TBase64Decoder decoder;
      for (std::size_t line = 0; line < text.size(); line += 78) {
        decoder.Feed(std::string_view(text).substr(line, 76), sink);
      }
      decoder.End(sink);
    } else {
      TBase64Decoder decoder;
      decoder.Feed(text, sink);
      decoder.End(sink);
    }
    benchmark::DoNotOptimize(at);
  }
  base64_detail::SetVectorLevel(base64_detail::AvailableVectorLevels().back());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(ReadLinesCopied)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadLinesInMail)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(Scan)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  for (const char* how : {"contiguous", "mail", "lines"}) {
    for (TVectorLevel level : base64_detail::AvailableVectorLevels()) {
      const std::string name = std::string("Decode/") + how + "/" + LevelName(level);
      // A body that stays in the caches, and one that does not.
      benchmark::RegisterBenchmark(name.c_str(), Decode, level, std::string(how))
          ->Arg(256 << 10)
          ->Arg(64 << 20)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
