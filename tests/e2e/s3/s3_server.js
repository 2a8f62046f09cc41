'use strict';
// A local S3-compatible server for the storage tests: s3rver on a free loopback port, with the
// buckets named on the command line, and every request's AWS Signature Version 4 checked by an
// independent signer (aws4) against the fixed test keys, since s3rver checks only the access key.
// Usage: node --openssl-legacy-provider s3_server.js DATA_DIR BUCKET...
// (s3rver makes its listing continuation tokens with DES, which OpenSSL 3 keeps in its legacy
// provider); prints {"port":N} once listening; stops on SIGTERM.
const S3rver = require('s3rver');
const aws4 = require('aws4');

const ACCESS_KEY = 'S3RVER';  // s3rver's built-in account
const SECRET_KEY = 'S3RVER';

const [dir, ...buckets] = process.argv.slice(2);
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  directory: dir,
  silent: true,
  serviceEndpoint: 'localhost',  // virtual-host style: BUCKET.s3.localhost
  configureBuckets: buckets.map(name => ({ name })),
});

function deny(ctx, code, message) {
  ctx.status = 403;
  ctx.type = 'application/xml';
  ctx.body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`;
}

server.middleware.unshift(async (ctx, next) => {
  const auth = ctx.get('authorization');
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return deny(ctx, 'AccessDenied', 'Missing or malformed AWS4-HMAC-SHA256 authorization');
  if (m[1] !== ACCESS_KEY) {
    return deny(ctx, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.');
  }
  const headers = {};
  const include = {};
  for (const name of m[4].split(';')) {
    headers[name] = ctx.req.headers[name] === undefined ? '' : String(ctx.req.headers[name]);
    include[name] = true;
  }
  const req = { method: ctx.method, host: ctx.req.headers.host, path: ctx.req.url, service: 's3', region: m[3],
                headers, extraHeadersToInclude: include };
  aws4.sign(req, { accessKeyId: ACCESS_KEY, secretAccessKey: SECRET_KEY });
  const expected = /Signature=([0-9a-f]+)/.exec(req.headers.Authorization)[1];
  if (expected !== m[5]) {
    return deny(ctx, 'SignatureDoesNotMatch',
                'The request signature we calculated does not match the signature you provided. Check your key and signing method.');
  }
  await next();
});

server.run().then(addr => {
  process.stdout.write(JSON.stringify({ port: addr.port }) + '\n');
}, err => {
  process.stderr.write(String(err && err.stack || err) + '\n');
  process.exit(1);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
