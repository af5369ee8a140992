# SPDX-License-Identifier: MIT
# Helpers for make-fixtures: MIDI payloads (each one different, so that an
# extracted file tells which attachment it came from), decoys, and the table
# of files a correct extractor must write.
import hashlib
import os
import struct
import sys
import zlib

WORK = os.environ['FIXTURE_WORK']
EXPECTED = os.path.join(WORK, 'expected.tsv')
COUNTER = os.path.join(WORK, 'seed')


def Vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def Smf(seed, lyrics=False, text=b''):
    """A format-0 Standard MIDI File with one track; notes follow from seed."""
    ev = bytearray()
    title = b'tonbrix fixture %d' % seed
    ev += b'\x00\xff\x03' + Vlq(len(title)) + title
    if text:
        ev += b'\x00\xff\x01' + Vlq(len(text)) + text
    ev += b'\x00\xff\x51\x03\x07\xa1\x20'
    ev += b'\x00\xc0' + bytes([seed % 128])
    for i in range(4 + seed % 5):
        note = 36 + (seed * 7 + i * 5) % 60
        if lyrics:
            syl = b'la%d ' % i
            ev += b'\x00\xff\x05' + Vlq(len(syl)) + syl
        ev += b'\x00\x90' + bytes([note, 0x60])
        ev += Vlq(96 + (seed % 3) * 48) + b'\x80' + bytes([note, 0x40])
    ev += b'\x00\xff\x2f\x00'
    return b'MThd' + struct.pack('>IHHH', 6, 0, 1, 96) + b'MTrk' + struct.pack('>I', len(ev)) + ev


def Rmid(seed):
    """The SMF wrapped in a RIFF RMID container, as .rmi files are."""
    d = Smf(seed)
    chunk = b'data' + struct.pack('<I', len(d)) + d + (b'\0' if len(d) % 2 else b'')
    return b'RIFF' + struct.pack('<I', 4 + len(chunk)) + b'RMID' + chunk


def Payload(seed, kind):
    if kind == 'smf':
        return Smf(seed)
    if kind == 'kar':
        return Smf(seed, lyrics=True)
    if kind == 'rmi':
        return Rmid(seed)
    if kind == 'fromline':
        # Lines starting "From " and ">From " inside the file itself: an 8bit
        # or binary body carrying it must come out of an mbox unchanged.
        return Smf(seed, text=b'\nFrom the composer\n>From the arranger\n>>From the band\n')
    raise SystemExit('unknown kind ' + kind)


def NextSeed():
    seed = int(open(COUNTER).read()) if os.path.exists(COUNTER) else 0
    while True:
        seed += 1
        data = Payload(seed, 'smf')
        # Payloads without CR or LF come out of quoted-printable, 8bit and
        # binary bodies byte-exact whatever line ends a reader uses.
        if b'\r' not in data and b'\n' not in data and b'\r' not in Rmid(seed):
            break
    open(COUNTER, 'w').write(str(seed))
    return seed


def NewMidi(name, kind='smf'):
    """Writes a new payload to WORK/p/<seed>/<name> and returns its path."""
    seed = NextSeed()
    d = os.path.join(WORK, 'p', str(seed))
    os.makedirs(d, exist_ok=True)
    path = os.path.join(d, name)
    with open(path, 'wb') as f:
        f.write(Payload(seed, kind))
    return path


def Sha(path):
    return hashlib.sha256(open(path, 'rb').read()).hexdigest()


def Expect(fixture, name, path):
    with open(EXPECTED, 'a', encoding='utf-8') as f:
        f.write('%s\t%s\t%s\n' % (fixture, name, Sha(path)))


def Png():
    raw = b'\x00\xff\x00\x00\x00\x00\xff\x00'
    def Chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
    return (b'\x89PNG\r\n\x1a\n' + Chunk(b'IHDR', struct.pack('>IIBBBBB', 2, 1, 8, 2, 0, 0, 0))
            + Chunk(b'IDAT', zlib.compress(raw, 9)) + Chunk(b'IEND', b''))


def MaildirOrder(folder):
    """The messages of a Maildir in delivery order: leading time stamp of the
    file name, then the name."""
    names = []
    for sub in ('new', 'cur'):
        d = os.path.join(folder, sub)
        for n in os.listdir(d) if os.path.isdir(d) else []:
            head = n.split('.', 1)[0]
            names.append((int(head) if head.isdigit() else 0, n, os.path.join(sub, n)))
    return [rel for _, _, rel in sorted(names)]


def MaildirSources(folder, sources):
    """For each message of folder in delivery order, the one of sources whose
    body it ends with (delivery agents only add header lines; Python's
    mailbox also turns CRLF into LF)."""
    def Lf(b):
        return b.replace(b'\r\n', b'\n')
    bodies = [(s, Lf(open(s, 'rb').read()).split(b'\n\n', 1)[1]) for s in sources]
    out = []
    for rel in MaildirOrder(folder):
        data = Lf(open(os.path.join(folder, rel), 'rb').read())
        match = [s for s, b in bodies if data.endswith(b)]
        if len(match) != 1:
            raise SystemExit('cannot tell which mail %s is' % rel)
        out.append(match[0])
    return out


if __name__ == '__main__':
    cmd = sys.argv[1]
    if cmd == 'midi':
        print(NewMidi(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else 'smf'))
    elif cmd == 'expect':
        Expect(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == 'maildir-sources':
        print('\n'.join(MaildirSources(sys.argv[2], sys.argv[3:])))
    elif cmd == 'png':
        open(sys.argv[2], 'wb').write(Png())
    else:
        raise SystemExit('usage: lib.py midi NAME [KIND] | expect FIXTURE NAME PATH | png OUT | '
                        'maildir-sources DIR MAIL...')
