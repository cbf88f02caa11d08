#!/usr/bin/python3
"""Independent checker of a data file (.DAT) and its index file (.IX).

Written from the byte layouts alone. Checks the data header against the file size, follows the
free chain of records, walks every key tree (order, fill, equal leaf depth, page numbers, used
keys) and the free chain of pages, and checks that every key points at a live record.
Prints OK and exits 0, or prints the faults and exits 1.
Usage: isam_check.py DATA.DAT [INDEX.IX] [--keys-per-record]
"""
import struct
import sys


def i32(b, o):
    return struct.unpack_from('<i', b, o)[0]


def u16(b, o):
    return struct.unpack_from('<H', b, o)[0]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    per_record = '--keys-per-record' in sys.argv
    errors = []
    dat = open(args[0], 'rb').read()
    if len(dat) < 21:
        print('data file shorter than its header')
        return 1
    first_free, free_count, count, reclen, nkeys = (i32(dat, 0), i32(dat, 4), i32(dat, 8),
                                                    i32(dat, 12), i32(dat, 16) & 0xFF)
    if dat[20] != 0:
        errors.append('modified byte is %d' % dat[20])
    if reclen < 21:
        print('record length %d' % reclen)
        return 1
    if len(dat) != (count + 1) * reclen:
        errors.append('data file is %d bytes, header says %d records of %d'
                      % (len(dat), count, reclen))
    marks = {}
    for r in range(1, min(count, len(dat) // reclen - 1) + 1):
        marks[r] = i32(dat, r * reclen)
    chain, seen, r = [], set(), first_free
    while r != -1:
        if r < 1 or r > count or r in seen:
            errors.append('free chain breaks at %d' % r)
            break
        seen.add(r)
        chain.append(r)
        if marks.get(r, 0) == 0:
            errors.append('record %d in the free chain has a zero mark' % r)
            break
        r = marks[r]
    if len(chain) != free_count:
        errors.append('free chain has %d records, header says %d' % (len(chain), free_count))
    live = {n for n, m in marks.items() if m == 0}
    for n, m in marks.items():
        if m != 0 and n not in seen:
            errors.append('deleted record %d is not in the free chain' % n)
    if len(live) != count - free_count:
        errors.append('%d live records, expected %d' % (len(live), count - free_count))

    if nkeys and len(args) > 1:
        ix = open(args[1], 'rb').read()
        col = 0
        heads = []
        for k in range(1, nkeys + 1):
            h = ix[col:col + 28]
            pb = i32(h, 12)
            cap = u16(h, 26) or 62
            heads.append((k, col, i32(h, 0), i32(h, 4), i32(h, 8), pb, i32(h, 16), h[20],
                          i32(h, 22), cap))
            col += pb
        rowsize = col
        for (k, col, ffree, nfree, pages, pb, root, dups, used, cap) in heads:
            kl = (pb - 6) // cap - 9
            if (pb - 6) % cap or not 1 <= kl <= 110:
                errors.append('key %d: page size %d does not fit capacity %d' % (k, pb, cap))
                continue
            if len(ix) < (pages + 1) * rowsize:
                errors.append('key %d: index file too short for %d pages' % (k, pages))
                continue

            def page(p):
                o = p * rowsize + col
                n = u16(ix, o)
                left = i32(ix, o + 2)
                items = []
                for i in range(n):
                    q = o + 6 + i * (kl + 9)
                    ln = ix[q + 8]
                    items.append((i32(ix, q), i32(ix, q + 4), bytes(ix[q + 9:q + 9 + ln]), ln))
                return n, left, items

            tree_pages, leaf_depths, keys = set(), set(), []

            def walk(p, depth, is_root):
                if p < 1 or p > pages or p in tree_pages:
                    errors.append('key %d: bad or repeated page %d' % (k, p))
                    return
                tree_pages.add(p)
                n, left, items = page(p)
                if n > cap:
                    errors.append('key %d: page %d holds %d items' % (k, p, n))
                    return
                if not is_root and n < cap // 2:
                    errors.append('key %d: page %d holds only %d items' % (k, p, n))
                if is_root and n == 0:
                    errors.append('key %d: empty root %d' % (k, p))
                for it in items:
                    if it[3] > kl:
                        errors.append('key %d: key longer than %d' % (k, kl))
                children = [left] + [it[1] for it in items]
                if all(c == 0 for c in children):
                    leaf_depths.add(depth)
                    keys.extend((it[2], it[0]) for it in items)
                elif any(c == 0 for c in children):
                    errors.append('key %d: page %d mixes leaf and inner children' % (k, p))
                else:
                    walk(left, depth + 1, False)
                    for it in items:
                        keys.append((it[2], it[0]))
                        walk(it[1], depth + 1, False)

            if root:
                walk(root, 1, True)
            if len(leaf_depths) > 1:
                errors.append('key %d: leaves at depths %s' % (k, sorted(leaf_depths)))
            order = (lambda x: (x[0], x[1])) if dups else (lambda x: x[0])
            for a, b in zip(keys, keys[1:]):
                if not order(a) < order(b):
                    errors.append('key %d: %r is not before %r' % (k, a, b))
                    break
            if len(keys) != used:
                errors.append('key %d: %d items, header says %d' % (k, len(keys), used))
            for (_, ref) in keys if per_record else []:
                if ref not in live:
                    errors.append('key %d: reference %d is not a live record' % (k, ref))
                    break
            if per_record and sorted(r for _, r in keys) != sorted(live):
                errors.append('key %d: references differ from the live records' % k)
            fp, fseen = ffree, set()
            while fp != -1:
                if fp < 1 or fp > pages or fp in fseen or fp in tree_pages:
                    errors.append('key %d: free page chain breaks at %d' % (k, fp))
                    break
                fseen.add(fp)
                fp = i32(ix, fp * rowsize + col)
            if len(fseen) != nfree:
                errors.append('key %d: %d free pages, header says %d' % (k, len(fseen), nfree))
            if len(fseen) + len(tree_pages) != pages:
                errors.append('key %d: %d pages, %d in the tree and %d free'
                              % (k, pages, len(tree_pages), len(fseen)))
    if errors:
        print('\n'.join(errors[:20]))
        return 1
    print('OK')
    return 0


if __name__ == '__main__':
    sys.exit(main())
