// The part of chrome-remote-interface this test uses.
declare module 'chrome-remote-interface' {
  interface RemoteObject {
    value?: any
    description?: string
  }
  interface Client {
    Runtime: {
      enable(): Promise<void>
      evaluate(p: { expression: string; returnByValue?: boolean; awaitPromise?: boolean }): Promise<{ result: RemoteObject; exceptionDetails?: { text: string; exception?: RemoteObject } }>
      exceptionThrown(cb: (e: { exceptionDetails: { text: string; exception?: RemoteObject } }) => void): void
      consoleAPICalled(cb: (e: { type: string; args: RemoteObject[] }) => void): void
    }
    Log: {
      enable(): Promise<void>
      entryAdded(cb: (e: { entry: { level: string; text: string; url?: string } }) => void): void
    }
    Page: {
      enable(): Promise<void>
      reload(p?: { ignoreCache?: boolean }): Promise<void>
      captureScreenshot(p?: {
        format?: 'png' | 'jpeg'
        clip?: { x: number; y: number; width: number; height: number; scale: number }
      }): Promise<{ data: string }>
    }
    Input: {
      dispatchMouseEvent(p: {
        type: 'mousePressed' | 'mouseReleased' | 'mouseMoved' | 'mouseWheel'
        x: number
        y: number
        button?: 'none' | 'left' | 'middle' | 'right'
        clickCount?: number
        deltaX?: number
        deltaY?: number
      }): Promise<void>
      dispatchKeyEvent(p: { type: 'keyDown' | 'keyUp' | 'rawKeyDown' | 'char'; key?: string; code?: string; windowsVirtualKeyCode?: number; text?: string }): Promise<void>
    }
    close(): Promise<void>
  }
  function CDP(options: { target: string; local?: boolean }): Promise<Client>
  export default CDP
}
