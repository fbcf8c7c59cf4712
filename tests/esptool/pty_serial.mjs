// A Web Serial port (the part of navigator.serial's SerialPort that esptool-js uses) over
// a pseudo-terminal. The terminal is put in raw mode by node's tty stream; a
// pseudo-terminal has no speed and no modem lines, so baud changes and signals are
// accepted and change nothing.
import fs from "node:fs";
import tty from "node:tty";

export class PtySerialPort {
  constructor(path) {
    this.path = path;
    this.readable = null;
    this.writable = null;
  }

  getInfo() {
    return {};  // no USB vendor or product: not an Espressif USB port
  }

  async open() {
    this.readFd = fs.openSync(this.path, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
    this.writeFd = fs.openSync(this.path, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
    this.input = new tty.ReadStream(this.readFd);
    this.input.setRawMode(true);
    const input = this.input;
    this.readable = new ReadableStream({
      start(controller) {
        input.on("data", (chunk) => {
          try {
            controller.enqueue(new Uint8Array(chunk));
          } catch {
            // cancelled: the reader is gone
          }
        });
        input.on("end", () => {
          try {
            controller.close();
          } catch {
            // already closed
          }
        });
      },
      cancel() {
        input.pause();
      },
    });
    const writeFd = this.writeFd;
    this.writable = new WritableStream({
      write(chunk) {
        let offset = 0;
        while (offset < chunk.length) offset += fs.writeSync(writeFd, chunk, offset, chunk.length - offset);
      },
    });
  }

  // esptool-js changes the speed in place when the port can (no close and reopen).
  async setBaudRate() {}

  async setSignals() {}

  async close() {
    this.input?.destroy();
    if (this.writeFd !== undefined) fs.closeSync(this.writeFd);
    this.readable = null;
    this.writable = null;
    this.input = undefined;
    this.writeFd = undefined;
  }
}
