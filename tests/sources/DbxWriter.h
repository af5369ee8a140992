// SPDX-License-Identifier: MIT
// Outlook Express folders (.dbx) written by the tests, as Outlook Express lays them out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tonbrix_test {

using namespace std::string_literals;

const std::string MessageSignature =
    "\xCF\xAD\x12\xFE\xC5\xFD\x74\x6F\x66\xE3\xD1\x11\x9A\x4E\x00\xC0\x4F\xA3\x09\xD4"s;
const std::string FolderListSignature =
    "\xCF\xAD\x12\xFE\xC6\xFD\x74\x6F\x66\xE3\xD1\x11\x9A\x4E\x00\xC0\x4F\xA3\x09\xD4"s;

constexpr std::uint32_t HeaderSize = 0x24BC;
constexpr std::uint32_t NodeSize = 0x27C;
constexpr std::uint32_t BlockText = 0x200;

// Writes .dbx files as Outlook Express lays them out: the header, the tree's nodes, then each
// message as its info object and its chain of 0x200-byte blocks.
class TDbxWriter {
 public:
  struct TMessage {
    std::uint32_t Info = 0;
    std::vector<std::uint32_t> Blocks;
  };

  TDbxWriter() {
    File.assign(HeaderSize, '\0');
    File.replace(0, MessageSignature.size(), MessageSignature);
    Put(0x14, 5);
    Put(0x18, 5);
  }

  void Put(std::uint32_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) File[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
  }
  std::uint32_t Get(std::uint32_t at) const {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
      value |= std::uint32_t{static_cast<unsigned char>(File[at + i])} << (8 * i);
    return value;
  }

  // Room for an object of size bytes, marked with its own offset.
  std::uint32_t Allocate(std::size_t size) {
    const auto at = static_cast<std::uint32_t>(File.size());
    File.append(size, '\0');
    Put(at, at);
    return at;
  }

  std::uint32_t ReserveNode() { return Allocate(NodeSize); }

  // entries: (message info, child node) pairs. Each child is set before its parent: a node
  // counts the values under each of its children.
  void SetNode(std::uint32_t node, std::uint32_t parent, std::uint32_t firstChild,
               const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
    Put(node + 0x08, firstChild);
    Put(node + 0x0C, parent);
    Put(node + 0x14, ValuesUnder(firstChild));
    File[node + 0x11] = static_cast<char>(entries.size());
    std::uint32_t values = ValuesUnder(firstChild);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto at = static_cast<std::uint32_t>(node + 0x18 + 12 * i);
      Put(at, entries[i].first);
      Put(at + 4, entries[i].second);
      Put(at + 8, ValuesUnder(entries[i].second));
      values += 1 + ValuesUnder(entries[i].second);
    }
    FValues.emplace_back(node, values);
  }

  TMessage AddMessage(std::uint32_t number, const std::string& text) {
    TMessage message;
    // Index entries: 0x00 the message's number (direct), 0x04 its first block (in the data).
    message.Info = Allocate(12 + 8 + 4);
    Put(message.Info + 4, 8 + 4);
    File[message.Info + 10] = 2;
    File[message.Info + 11] = 1;
    Put(message.Info + 12, 0x80 | number << 8);
    Put(message.Info + 16, 0x04);
    for (std::size_t at = 0; at < text.size(); at += BlockText) {
      const std::uint32_t block = Allocate(16 + BlockText);
      const std::size_t length = std::min<std::size_t>(BlockText, text.size() - at);
      Put(block + 4, BlockText);
      Put(block + 8, static_cast<std::uint32_t>(length));
      File.replace(block + 16, length, text, at, length);
      if (message.Blocks.empty()) {
        Put(message.Info + 20, block);
      } else {
        Put(message.Blocks.back() + 12, block);
      }
      message.Blocks.push_back(block);
    }
    return message;
  }

  void Finish(std::uint32_t root, std::uint32_t count) {
    Put(0xC4, count);
    Put(0xE4, root);
    Put(0x7C, static_cast<std::uint32_t>(File.size()));
  }

  std::string File;

 private:
  std::uint32_t ValuesUnder(std::uint32_t node) const {
    for (const auto& [at, values] : FValues) {
      if (at == node) return values;
    }
    return 0;
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> FValues;
};

// A .dbx file of the messages given, in one tree node, in order.
inline std::string DbxOf(const std::vector<std::string>& texts) {
  TDbxWriter writer;
  const std::uint32_t root = writer.ReserveNode();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    entries.emplace_back(writer.AddMessage(static_cast<std::uint32_t>(i + 1), texts[i]).Info, 0);
  }
  writer.SetNode(root, 0, 0, entries);
  writer.Finish(root, static_cast<std::uint32_t>(texts.size()));
  return writer.File;
}

}  // namespace tonbrix_test
