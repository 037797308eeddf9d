// A desktop's address on the lab's peer host that forwards HTTP to a server on
// the desk host, with the Host header made the server's own (our servers refuse
// names that are not theirs). Usage: node httpForward.mjs LISTEN_HOST LISTEN_PORT
// TARGET_HOST TARGET_PORT. Prints READY; ends when stdin closes.
import { createServer, request } from 'node:http'

const [listenHost, listenPort, targetHost, targetPort] = process.argv.slice(2)
const server = createServer((req, res) => {
  const up = request(
    { host: targetHost, port: Number(targetPort), method: req.method, path: req.url, headers: { ...req.headers, host: `${targetHost}:${targetPort}` } },
    (answer) => {
      res.writeHead(answer.statusCode ?? 502, answer.statusMessage, answer.headers)
      answer.pipe(res)
    },
  )
  up.on('error', () => res.destroy())
  req.pipe(up)
})
server.listen(Number(listenPort), listenHost, () => console.log('READY'))
process.stdin.on('end', () => process.exit(0))
process.stdin.resume()
