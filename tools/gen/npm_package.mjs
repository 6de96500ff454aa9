// Fetches one pinned package from the npm registry with `npm pack`, checks its integrity string
// and unpacks it into a fresh temporary folder. Returns the folder holding the package's files.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function fetchPackage(spec, integrity) {
    const dir = mkdtempSync(join(tmpdir(), 'vt-gen-'));
    execFileSync('npm', ['pack', spec, '--pack-destination', dir, '--silent'], { stdio: ['ignore', 'ignore', 'inherit'] });
    const tgz = readdirSync(dir).find((f) => f.endsWith('.tgz'));
    if (!tgz) throw new Error(`npm pack ${spec} produced nothing`);
    const [algo, want] = integrity.split('-', 2);
    const got = createHash(algo).update(readFileSync(join(dir, tgz))).digest('base64');
    if (got !== want) throw new Error(`${spec}: integrity ${algo}-${got}, expected ${integrity}`);
    execFileSync('tar', ['xzf', join(dir, tgz), '-C', dir]);
    return join(dir, 'package');
}

export function hex4(v) {
    return '0x' + v.toString(16).toUpperCase().padStart(4, '0');
}

// C++ initialiser rows of `perLine` values each.
export function rows(values, fmt, perLine) {
    const out = [];
    for (let i = 0; i < values.length; i += perLine)
        out.push('    ' + values.slice(i, i + perLine).map(fmt).join(', ') + ',');
    return out.join('\n');
}
